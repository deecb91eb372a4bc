#pragma once

// Which capture source an audio block comes from: capture, the media pipeline and the live transcript's
// feed all tell the two sides apart by it.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace tandrel::records {

enum class AudioSource : std::uint8_t {
    App = 0,  // the call application's or the system's audio: the far side
    Mic = 1,  // the microphone
};

constexpr std::string_view to_string(AudioSource source) { return source == AudioSource::App ? "App" : "Mic"; }

}  // namespace tandrel::records

template <>
struct fmt::formatter<tandrel::records::AudioSource> : fmt::formatter<std::string_view> {
    auto format(tandrel::records::AudioSource source, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(source), ctx);
    }
};
