#pragma once

// Cancels the far side's echo from the microphone. Both sources arrive as stereo blocks stamped in
// milliseconds on one clock; the canceller places them on one 48 kHz sample line, cuts the microphone
// into 10 ms frames and runs each with the far-end frame that belongs to it through the audio-processing
// module. The caller serialises every call (the pipeline's echo lock).

#include "common/result.hpp"
#include "media/echo_module.hpp"
#include "media/sample_fifo.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tandrel::media::echo {

// One processed microphone frame: its start in milliseconds and interleaved stereo with equal sides.
struct Frame {
    std::int64_t pts_ms = 0;
    std::vector<float> samples;
};

class EchoCanceller {
public:
    static constexpr std::int64_t kSamplesPerMs = 48;
    // The far end paired with a near-end frame at P covers P + kAlignment .. P + kAlignment + 479.
    static constexpr std::int64_t kAlignment = 4'800;
    static constexpr std::int64_t kJitter = 1'440;
    static constexpr std::int64_t kFarReset = 48'000;
    static constexpr std::size_t kFarLimit = 96'000;
    static constexpr std::size_t kNearBacklog = 10'080;

    // With the WebRTC module.
    static Result<EchoCanceller> create();
    explicit EchoCanceller(std::unique_ptr<FrameProcessor> module);

    EchoCanceller(EchoCanceller&&) noexcept = default;
    EchoCanceller& operator=(EchoCanceller&&) noexcept = default;

    // One far-end block (interleaved stereo, 48 kHz).
    void render(std::int64_t pts_ms, std::span<const float> samples);
    // One near-end block of the same form.
    void capture(std::int64_t pts_ms, std::span<const float> samples);
    // Processes every near-end frame that may be processed now and hands over all ready frames.
    std::vector<Frame> ready();
    // Processes the first `count` waiting near-end samples (at most 480 and at most those waiting).
    Frame step(std::size_t count);
    // Processes everything still waiting, in frames of at most 480 samples, into the ready frames.
    void drain();

    std::size_t near_waiting() const noexcept { return near_.size(); }
    std::size_t far_held() const noexcept { return far_.size(); }
    std::int64_t far_start() const noexcept { return far_start_; }
    std::int64_t near_position() const noexcept { return near_position_; }

private:
    std::int64_t far_end() const noexcept;

    std::unique_ptr<FrameProcessor> module_;
    SampleFifo far_;
    std::int64_t far_start_ = 0;
    SampleFifo near_;
    std::int64_t near_position_ = 0;
    std::vector<Frame> ready_;
    bool anchored_ = false;
    // Scratch for one module call, kept to spare an allocation per frame.
    std::vector<float> far_frame_;
    std::vector<float> near_frame_;
    std::vector<float> out_frame_;
    std::vector<float> mono_;
};

}  // namespace tandrel::media::echo
