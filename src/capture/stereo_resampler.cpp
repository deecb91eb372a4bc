/*
 * Walks a read position through the input in steps of the rate ratio and blends the two frames
 * around it. The last frame and the leftover position are kept for the next call, so one instance
 * must get one stream's buffers in order.
 */
#include "capture/stereo_resampler.hpp"

#include <cmath>
#include <cstdint>

namespace tandrel::capture {

std::vector<float> StereoResampler::process(std::span<const float> samples) {
    const std::size_t frames = samples.size() / 2;
    if (frames == 0) return {};
    // A rate that is not a positive number would never advance: give nothing rather than loop.
    if (!(step_ > 0.0) || !std::isfinite(step_)) return {};

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(std::floor(static_cast<double>(frames) / step_)) * 2 + 4);

    const double last_index = static_cast<double>(frames) - 1.0;
    double position = position_;
    while (position < last_index) {
        const double whole = std::floor(position);
        const auto index = static_cast<std::int64_t>(whole);
        const auto fraction = static_cast<float>(position - whole);
        const float* b = samples.data() + 2 * (index + 1);
        // Index -1 means the position lies between the previous buffer's last frame and this one's
        // first.
        const float* a = index < 0 ? last_frame_.data() : samples.data() + 2 * index;
        out.push_back(a[0] + (b[0] - a[0]) * fraction);
        out.push_back(a[1] + (b[1] - a[1]) * fraction);
        position += step_;
    }

    last_frame_ = {samples[2 * (frames - 1)], samples[2 * (frames - 1) + 1]};
    // With 2 frames at 44100 Hz the step is 0.91875: output is read at 0 and 0.91875, the position
    // ends at 1.8375, and -0.1625 is carried over.
    position_ = position - static_cast<double>(frames);
    return out;
}

}  // namespace tandrel::capture
