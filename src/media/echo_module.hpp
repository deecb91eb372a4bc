#pragma once

// The audio-processing module behind the echo canceller: 10 ms mono frames at 48 kHz, the far end
// (what the call plays) analysed, the near end (the microphone) cleaned of its echo and of noise.
// Kept behind an interface so that the canceller's framing can be checked against a recording stand-in.

#include "common/result.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace tandrel::media::echo {

inline constexpr int kSampleRate = 48'000;
inline constexpr std::size_t kFrameSamples = 480;

class FrameProcessor {
public:
    virtual ~FrameProcessor() = default;

    // One far-end frame of kFrameSamples samples; only analysed.
    virtual Result<void> render(std::span<const float> far) = 0;
    // One near-end frame of kFrameSamples samples in, the processed frame out (same length).
    virtual Result<void> capture(std::span<const float> near, std::span<float> out) = 0;
};

// How long after its far-end frame the module sees the near-end frame that holds that frame's echo, on
// top of the acoustic path: the canceller hands the module far-end audio from this far ahead of each
// microphone frame, so every echo arrives this much later than its source was analysed.
inline constexpr int kPairingDelayMs = 100;

// The WebRTC module: echo cancellation (extended filter, delay-agnostic, told the pairing delay before
// every frame), an explicit high-pass filter, moderate noise suppression, no gain control.
Result<std::unique_ptr<FrameProcessor>> create_webrtc_processor();

}  // namespace tandrel::media::echo
