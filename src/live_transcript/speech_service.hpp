#pragma once

// Where the lanes of every recording connect: the realtime speech-to-text service's address (scheme, host and
// port) and the TLS trust of the connections. The program, and so the demo, uses the build's address (the local
// service in a development build); a test that runs lanes against a service of its own registers that one as
// a managed state before a recording starts.

#include "live_transcript/websocket.hpp"

#include <memory>
#include <string>

namespace tandrel::live_transcript {

struct SpeechService {
    std::string address;
    std::shared_ptr<websocket::Connector> connector;
};

// The build's address, trusting the system's roots; made once, on the first call, and shared from then on.
SpeechService built_speech_service();

}  // namespace tandrel::live_transcript
