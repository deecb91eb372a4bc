/*
 * Decides whether a rate is far enough from 48 kHz to resample, and words the notice.
 */
#include "capture/resampling_notice.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tandrel::capture {

// A rate of 48000.5 is exactly at the tolerance and still passes as 48 kHz.
bool needs_resampling(double rate) { return std::fabs(rate - 48'000.0) > resampling_tolerance_hz; }

std::string rate_text(double rate) {
    // The 1e15 bound keeps the cast inside long long.
    if (std::isfinite(rate) && rate == std::floor(rate) && std::fabs(rate) < 1e15) {
        return fmt::format("{}", static_cast<long long>(rate));
    }
    return fmt::format("{}", rate);
}

std::string resampling_notice(records::AudioSource source, double rate, SampleFormat format) {
    return fmt::format("capture: {} audio arrives at {} Hz ({}), resampling to {} Hz", source, rate_text(rate), format,
                       48000);
}

}  // namespace tandrel::capture
