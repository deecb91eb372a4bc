#pragma once

// What crosses the connection to the realtime speech-to-text service: the address with its query, the two
// kinds of outgoing message, and the meaning of an incoming message. No state, no input or output.

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tandrel::live_transcript::scribe {

// The path under the service's host; the lanes' address is built from it.
inline constexpr std::string_view kRealtimePath = "/v1/speech-to-text/realtime";

// What one incoming message means to the lane session.
struct Event {
    // The service accepted the session and now takes audio.
    struct SessionStarted {
        friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
    };
    // The current, not yet final, text of the utterance in progress (trimmed).
    struct Partial {
        std::string text;
        friend bool operator==(const Partial&, const Partial&) = default;
    };
    // The final text of an utterance (trimmed).
    struct Committed {
        std::string text;
        friend bool operator==(const Committed&, const Committed&) = default;
    };
    // Seconds since the start of this connection's audio: the first word's start, the last word's end.
    struct WordTimes {
        double start = 0;
        double end = 0;
        friend bool operator==(const WordTimes&, const WordTimes&) = default;
    };
    // Any other message that carries an error text.
    struct Error {
        std::string message_type;
        std::string error;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Ignored {
        friend bool operator==(const Ignored&, const Ignored&) = default;
    };

    using Kind = std::variant<SessionStarted, Partial, Committed, WordTimes, Error, Ignored>;
    Kind kind;

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    friend bool operator==(const Event&, const Event&) = default;
};

// The service address with the session's query appended after any query it has. The token is
// form-encoded, so nothing in it can change the address's structure.
Result<std::string> session_url(std::string_view service_address, std::string_view token);

// One 16 kHz mono PCM frame as the service takes it: compact JSON, keys in alphabetical order.
std::string audio_message(std::span<const std::uint8_t> pcm);

// Asks the service to finalise what it has heard so far.
std::string commit_message();

Event parse(std::string_view message);

// Standard base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::live_transcript::scribe
