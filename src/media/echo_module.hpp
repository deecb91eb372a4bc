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

// The delay the module is told: the pairing and room for the acoustic path. The module's own delay
// estimation settles within a few seconds when the true delay lies between what it was told and about
// 130 ms less; told 20 ms too little, it removed some 30 dB less of the echo over the first 10 s. Until it
// has settled, its residual-echo suppressor ducks the user's voice whenever both sides talk. Speakers to
// microphone take from a few ms to about 120 ms, so 130 ms of room keeps that whole range inside.
inline constexpr int kReportedDelayMs = kPairingDelayMs + 130;

// How the module is set up. The defaults are what a recording uses; the other values exist so that the
// double-talk benchmark can compare them on the same voices.
enum class EchoSuppression { low, moderate, high };
enum class NoiseLevel { low, moderate, high, very_high };
enum class NoisePlacement {
    // Inside the echo canceller's module: the suppressor learns the noise from the microphone as it came
    // in, echo and all, and applies its gains after the echo canceller.
    with_echo_canceller,
    // A module of its own that sees only the echo canceller's output.
    after_echo_canceller,
};

struct ModuleSettings {
    // Low: the stronger levels take the user's voice down with the echo whenever both sides talk.
    EchoSuppression echo_suppression = EchoSuppression::low;
    NoiseLevel noise_level = NoiseLevel::moderate;
    NoisePlacement noise_placement = NoisePlacement::with_echo_canceller;
    // The delay the module is told before every frame.
    int reported_delay_ms = kReportedDelayMs;
    // The module's own delay estimation, on top of the reported delay.
    bool delay_agnostic = true;
    // The longer adaptive filter; the shorter one leaves more of the far side's echo once it speaks alone.
    bool extended_filter = true;
};

// The WebRTC module: echo cancellation (extended filter, delay estimation of its own, told the reported
// delay before every frame), an explicit high-pass filter, noise suppression, no gain control.
Result<std::unique_ptr<FrameProcessor>> create_webrtc_processor(const ModuleSettings& settings = {});

}  // namespace tandrel::media::echo
