#include "live_transcript/speech_service.hpp"

#include "diagnostics/diagnostics.hpp"

#include "config/build_settings.hpp"

#include <fmt/format.h>

namespace tandrel::live_transcript {

namespace {

SpeechService make_built_speech_service() {
    SpeechService service;
    service.address = std::string(config::SPEECH_TO_TEXT_URL);
    auto connector = websocket::Connector::create();
    if (!connector) {
        // Without the system's roots no service can be verified: every connection attempt then fails and says so.
        diagnostics::write("live transcript: {}", connector.error().message);
        websocket::TlsTrust none;
        none.system_roots = false;
        connector = websocket::Connector::create(none);
    }
    if (connector) service.connector = std::move(*connector);
    return service;
}

}  // namespace

SpeechService built_speech_service() {
    // Reading the system's trusted certificates takes a while and they do not change while the program runs:
    // every recording shares one connector.
    static const SpeechService service = make_built_speech_service();
    return service;
}

}  // namespace tandrel::live_transcript
