/*
 * Builds a lane's configuration: the realtime path, which brings its own leading slash, goes after
 * the service base, and the timings keep their defaults.
 */
#include "live_transcript/session_config.hpp"

#include "auth/api_client.hpp"
#include "live_transcript/scribe.hpp"

namespace tandrel::live_transcript::session {

SessionConfig standard_config(std::string_view service_base) {
    SessionConfig config;
    config.service_url = auth::api::strip_trailing_slashes(service_base) + std::string(scribe::kRealtimePath);
    return config;
}

}  // namespace tandrel::live_transcript::session
