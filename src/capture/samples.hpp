#pragma once

// Turning the sample buffers of the capture sources into interleaved stereo f32.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel::capture {

// One incoming sample in the machine's byte order.
enum class SampleFormat : std::uint8_t { F32, I16, I32 };

constexpr std::string_view to_string(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::F32: break;
    }
    return "F32";
}

// Bytes left over after the last whole sample are ignored; the bytes need no alignment.
std::vector<float> decode_samples(std::span<const std::byte> bytes, SampleFormat format);

// One decoded buffer and the number of channels interleaved in it.
struct ChannelBuffer {
    std::span<const float> samples;
    std::uint32_t channels = 1;
};

// One buffer: interleaved (the first two channels are kept) or mono (duplicated to both sides).
// Two or more buffers: planar, left from the first and right from the second.
std::vector<float> interleave_stereo(std::span<const ChannelBuffer> buffers);

}  // namespace tandrel::capture

template <>
struct fmt::formatter<tandrel::capture::SampleFormat> : fmt::formatter<std::string_view> {
    auto format(tandrel::capture::SampleFormat value, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(value), ctx);
    }
};
