#pragma once

// What the recording keeps of its live transcript for the end: the two lane tasks, the transcript, the
// meeting id and the service's client. After the stop, `finish` lets the lanes end their last commit (at most
// 15 s) and, when the service knows the recording, reports who spoke when.

#include "auth/api_client.hpp"
#include "live_transcript/shared.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::live_transcript {

struct Transcriber {
    // Lane 0 ("me") first.
    std::array<runtime::JoinHandle<void>, 2> handles;
    // Also what the recording hands the speaker watcher as its hooks.
    std::shared_ptr<shared::Shared> shared;
    runtime::WatchReceiver<std::optional<std::string>> meeting_id;
    std::shared_ptr<auth::api::ApiClient> api;

    // The finishing task; it takes the Transcriber with it. Spawned detached by the recording after its
    // capture and media pipeline have ended.
    boost::asio::awaitable<void> finish() &&;
};

}  // namespace tandrel::live_transcript
