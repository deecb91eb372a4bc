#pragma once

// Turns the pipeline's 48 kHz interleaved float blocks into the 16 kHz mono 16-bit PCM frames of 100 ms that
// the speech-to-text service takes.
//
// The output is bit-exact: this file's implementation is compiled without floating-point contraction and every
// sum runs in a fixed order, so the same input gives the same bytes on every machine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tandrel::live_transcript::pcm {

struct PcmFrame {
    // Signed 16-bit little-endian samples: 3,200 bytes for a full frame, fewer (always even) when cut short.
    std::vector<std::uint8_t> bytes;
    std::int64_t start_ms = 0;  // the first sample's time since the recording origin

    friend bool operator==(const PcmFrame&, const PcmFrame&) = default;
};

class Downsampler {
public:
    static constexpr std::size_t kTaps = 63;
    static constexpr std::size_t kFrameBytes = 3'200;  // 1,600 samples, 100 ms at 16 kHz
    static constexpr double kGapMs = 30.0;             // a block further than this from the expected start

    Downsampler();

    // The complete frames of one block that starts at `start_ms`; a gap first ends the partly filled frame.
    std::vector<PcmFrame> push(std::int64_t start_ms, std::span<const float> samples, std::size_t channels);

    // Takes the partly filled frame out, if any samples are in it.
    std::optional<PcmFrame> take_partial();

    static std::array<float, kTaps> make_taps();
    const std::array<float, kTaps>& taps() const { return taps_; }
    std::optional<std::int64_t> pending_start() const { return pending_start_; }
    std::optional<double> expected_next() const { return expected_next_; }
    std::size_t buffered_bytes() const { return frame_.size(); }

private:
    PcmFrame emit();

    std::optional<std::int64_t> pending_start_;  // present exactly while frame_ is not empty
    std::optional<double> expected_next_;
    std::vector<std::uint8_t> frame_;
    std::size_t ring_index_ = 0;  // the history slot the next input sample goes to
    std::size_t countdown_ = 0;   // input samples to consume before the next output sample
    std::array<float, kTaps> taps_;
    // The history ring, every sample stored twice (slot i and i + 63), so that the 63 newest samples always lie
    // contiguously and the filter reads them without wrapping. The sums are the same as over a plain ring.
    std::array<float, 2 * kTaps> history_{};
};

}  // namespace tandrel::live_transcript::pcm
