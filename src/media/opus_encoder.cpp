/*
 * Owns a libopus encoder state and turns float frames into packets. create configures the state
 * and derives the frame length and pre-skip from it and the sample rate; encode then reuses that
 * state, so frames must arrive in stream order. Moves hand the state over, leaving null behind.
 */
#include "media/opus_encoder.hpp"

#include <opus/opus.h>

#include <utility>

namespace tandrel::media::opus_enc {

Result<OpusEncoder> OpusEncoder::create(std::uint32_t sample_rate, int channels, std::int32_t bitrate) {
    if (channels != 1 && channels != 2) return fail("unsupported opus channel count {}", channels);

    int status = OPUS_OK;
    ::OpusEncoder* state =
        opus_encoder_create(static_cast<opus_int32>(sample_rate), channels, OPUS_APPLICATION_AUDIO, &status);
    if (state == nullptr || status != OPUS_OK) {
        if (state != nullptr) opus_encoder_destroy(state);
        return fail("create the opus encoder: {}", opus_strerror(status));
    }
    // Owned from here on, so every early return below releases it.
    OpusEncoder encoder(state, channels, 0, 0);

    if (const int set = opus_encoder_ctl(state, OPUS_SET_BITRATE(bitrate)); set != OPUS_OK) {
        return fail("set the opus bitrate: {}", opus_strerror(set));
    }
    opus_int32 lookahead = 0;
    if (const int got = opus_encoder_ctl(state, OPUS_GET_LOOKAHEAD(&lookahead)); got != OPUS_OK) {
        return fail("read the opus lookahead: {}", opus_strerror(got));
    }
    // The look-ahead is counted at the encoder's own rate: 156 samples at 24 kHz become 312.
    // libopus has already refused a zero rate, so the division is defined.
    const std::int64_t pre_skip = std::int64_t{lookahead} * 48'000 / sample_rate;
    if (pre_skip < 0 || pre_skip >= 65'536) return fail("opus pre-skip out of range");

    encoder.pre_skip_ = static_cast<std::uint16_t>(pre_skip);
    // 20 ms over all channels, so 16 kHz mono gives 320.
    encoder.frame_length_ = std::size_t{sample_rate} * 20 / 1'000 * static_cast<std::size_t>(channels);
    return encoder;
}

OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      channels_(other.channels_),
      frame_length_(other.frame_length_),
      pre_skip_(other.pre_skip_) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
    // Without this test, a self-move would destroy the state it is about to keep.
    if (this != &other) {
        if (state_ != nullptr) opus_encoder_destroy(state_);
        state_ = std::exchange(other.state_, nullptr);
        channels_ = other.channels_;
        frame_length_ = other.frame_length_;
        pre_skip_ = other.pre_skip_;
    }
    return *this;
}

OpusEncoder::~OpusEncoder() {
    if (state_ != nullptr) opus_encoder_destroy(state_);
}

Result<std::vector<std::uint8_t>> OpusEncoder::encode(std::span<const float> samples) {
    std::vector<std::uint8_t> packet(max_packet_bytes);
    // libopus counts samples per channel: 1,920 stereo samples are a frame size of 960.
    const auto frame_size = static_cast<int>(samples.size() / static_cast<std::size_t>(channels_));
    const opus_int32 written = opus_encode_float(state_, samples.data(), frame_size, packet.data(),
                                                 static_cast<opus_int32>(packet.size()));
    if (written < 0) return fail("{}", opus_strerror(written));
    // The buffer was allocated at the maximum size, so it is cut to the bytes actually written.
    packet.resize(static_cast<std::size_t>(written));
    return packet;
}

}  // namespace tandrel::media::opus_enc
