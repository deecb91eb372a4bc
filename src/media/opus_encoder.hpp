#pragma once

// A thin owner of one libopus encoder: 20 ms frames of interleaved float samples in, packets out.

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

struct OpusEncoder;

namespace tandrel::media::opus_enc {

class OpusEncoder {
public:
    // The largest packet one frame may produce.
    static constexpr std::size_t max_packet_bytes = 4'000;

    // Full-band "audio" application at the given bit rate; everything else keeps libopus's defaults.
    static Result<OpusEncoder> create(std::uint32_t sample_rate, int channels, std::int32_t bitrate);

    OpusEncoder(OpusEncoder&& other) noexcept;
    OpusEncoder& operator=(OpusEncoder&& other) noexcept;
    OpusEncoder(const OpusEncoder&) = delete;
    OpusEncoder& operator=(const OpusEncoder&) = delete;
    ~OpusEncoder();

    // Exactly one frame of interleaved samples in; one packet out.
    Result<std::vector<std::uint8_t>> encode(std::span<const float> samples);

    int channels() const { return channels_; }
    // Samples per frame over all channels (1,920 for 48 kHz stereo).
    std::size_t frame_length() const { return frame_length_; }
    // The encoder's look-ahead at 48 kHz, for the track header.
    std::uint16_t pre_skip() const { return pre_skip_; }

private:
    OpusEncoder(::OpusEncoder* state, int channels, std::size_t frame_length, std::uint16_t pre_skip)
        : state_(state), channels_(channels), frame_length_(frame_length), pre_skip_(pre_skip) {}

    ::OpusEncoder* state_ = nullptr;
    int channels_ = 0;
    std::size_t frame_length_ = 0;
    std::uint16_t pre_skip_ = 0;
};

}  // namespace tandrel::media::opus_enc
