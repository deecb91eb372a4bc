#pragma once

// The timing and limits every lane task of a recording gets.

#include "runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace tandrel::live_transcript::session {

struct SessionConfig {
    // The service address with the realtime path, before the session's query is added.
    std::string service_url;
    // Longest wait for the WebSocket connection, and then for the service's session start. A single frame
    // that does not go out within it also ends the connection: a service that stops reading must not stall
    // the lane while its channel grows.
    runtime::Duration connect_timeout = std::chrono::seconds(10);
    // Longest wait for the last text at the end; also how long the socket is kept for the service's answer to
    // the close frame, which the lane does not wait for.
    runtime::Duration close_wait = std::chrono::seconds(4);
    // The back-off delay to begin with and after a healthy session.
    runtime::Duration first_retry_delay = std::chrono::seconds(1);
    runtime::Duration max_retry_delay = std::chrono::seconds(10);
    // A session that lasted at least this long counts as healthy: the lane reconnects at once.
    runtime::Duration healthy_session = std::chrono::seconds(10);
    // The most audio that waits in the backlog.
    std::int64_t backlog_limit_ms = 30'000;
};

// The values every lane task gets, for a service address without a path.
SessionConfig standard_config(std::string_view service_base);

}  // namespace tandrel::live_transcript::session
