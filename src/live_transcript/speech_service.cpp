#include "live_transcript/speech_service.hpp"

#include "config/build_settings.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tandrel::live_transcript {

SpeechService built_speech_service() {
    SpeechService service;
    service.address = std::string(config::SPEECH_TO_TEXT_URL);
    auto connector = websocket::Connector::create();
    if (!connector) {
        // Without the system's roots no service can be verified: every connection attempt then fails and says so.
        fmt::print(stderr, "live transcript: {}\n", connector.error().message);
        websocket::TlsTrust none;
        none.system_roots = false;
        connector = websocket::Connector::create(none);
    }
    if (connector) service.connector = std::move(*connector);
    return service;
}

}  // namespace tandrel::live_transcript
