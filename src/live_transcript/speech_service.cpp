#include "live_transcript/speech_service.hpp"

#include "diagnostics/diagnostics.hpp"

#include "config/build_settings.hpp"

#include <fmt/format.h>


namespace tandrel::live_transcript {

SpeechService built_speech_service() {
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

}  // namespace tandrel::live_transcript
