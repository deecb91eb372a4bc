#pragma once

// Linear-interpolation resampling of one interleaved stereo stream to 48,000 Hz, carrying its place
// from one buffer to the next so buffer boundaries leave no seam.

#include <array>
#include <span>
#include <vector>

namespace tandrel::capture {

class StereoResampler {
public:
    static constexpr double output_rate = 48'000.0;

    explicit StereoResampler(double input_rate) : step_(input_rate / output_rate) {}

    // Samples at the input rate in, samples at 48,000 Hz out. Output runs only up to where the next
    // input frame lies inside this buffer; the rest comes with the next buffer.
    std::vector<float> process(std::span<const float> samples);

    // Input frames between two output frames.
    double step() const { return step_; }
    // Where the next output frame is read, in input frames from the next buffer's first frame.
    double position() const { return position_; }
    const std::array<float, 2>& last_frame() const { return last_frame_; }

private:
    double step_;
    double position_ = 0.0;
    std::array<float, 2> last_frame_{0.0f, 0.0f};
};

}  // namespace tandrel::capture
