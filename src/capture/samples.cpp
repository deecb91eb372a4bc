/*
 * Converts raw sample bytes to floats and arranges them as left-right pairs. decode_samples picks
 * a sample type and scale and leaves the loop to decode_as; its result can then be viewed through
 * a ChannelBuffer by interleave_stereo. Neither step keeps state between calls.
 */
#include "capture/samples.hpp"

#include <algorithm>
#include <cstring>

namespace tandrel::capture {
namespace {

template <typename Sample, typename Convert>
std::vector<float> decode_as(std::span<const std::byte> bytes, Convert convert) {
    const std::size_t count = bytes.size() / sizeof(Sample);
    std::vector<float> out(count);
    const std::byte* in = bytes.data();
    for (std::size_t i = 0; i < count; ++i) {
        Sample sample;
        std::memcpy(&sample, in + i * sizeof(Sample), sizeof(Sample));  // capture buffers may be unaligned
        out[i] = convert(sample);
    }
    return out;
}

}  // namespace

std::vector<float> decode_samples(std::span<const std::byte> bytes, SampleFormat format) {
    switch (format) {
        case SampleFormat::I16:
            // 2^-15 is exact, so -32768 becomes exactly -1.
            return decode_as<std::int16_t>(bytes, [](std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; });
        case SampleFormat::I32:
            // A float holds 24 significant bits, so large values round: 2147483647 becomes 2^31
            // and gives exactly 1.0.
            return decode_as<std::int32_t>(bytes, [](std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; });
        case SampleFormat::F32: break;
    }
    return decode_as<float>(bytes, [](float v) { return v; });
}

std::vector<float> interleave_stereo(std::span<const ChannelBuffer> buffers) {
    std::vector<float> out;
    if (buffers.empty()) return out;

    if (buffers.size() >= 2) {
        const auto left = buffers[0].samples;
        const auto right = buffers[1].samples;
        // Planes of unequal length are cut to the shorter one, so neither side is read past its
        // end.
        const std::size_t frames = std::min(left.size(), right.size());
        out.resize(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
        return out;
    }

    const auto samples = buffers[0].samples;
    const std::uint32_t channels = buffers[0].channels;
    // A channel count of 0 is taken as mono, which also keeps the division below from dividing by
    // zero.
    if (channels <= 1) {
        out.resize(2 * samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            out[2 * i] = samples[i];
            out[2 * i + 1] = samples[i];
        }
        return out;
    }

    // An incomplete last frame is dropped: 7 samples in 3 channels give 2 frames, read from
    // indices 0, 1 and 3, 4.
    const std::size_t frames = samples.size() / channels;
    out.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = samples[i * channels];
        out[2 * i + 1] = samples[i * channels + 1];
    }
    return out;
}

}  // namespace tandrel::capture
