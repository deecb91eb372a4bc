#pragma once

// Whose voice a transcript lane and its lines carry.

#include <cstdint>
#include <string_view>

namespace tandrel::live_transcript::lines {

enum class Speaker : std::uint8_t {
    Me = 0,    // the microphone
    Them = 1,  // the call application's or the system's audio
};

constexpr std::string_view json_name(Speaker speaker) { return speaker == Speaker::Me ? "me" : "them"; }

// The form the lanes' diagnostics use.
constexpr std::string_view debug_name(Speaker speaker) { return speaker == Speaker::Me ? "Me" : "Them"; }

}  // namespace tandrel::live_transcript::lines
