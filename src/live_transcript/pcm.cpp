/*
 * Mixes the input channels to mono, low-pass filters them and keeps one value in three as
 * little-endian 16-bit samples, cut into frames of kFrameBytes. The filter history, the decimation
 * countdown and the half-filled frame carry over between push calls, so block boundaries leave no
 * seam. Blocks must therefore arrive in order, and since nothing here locks, callers have to
 * serialise push and take_partial.
 */
#include "live_transcript/pcm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tandrel::live_transcript::pcm {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kCutoff = 0.9162978572970231;  // 7 kHz at 48 kHz: 7π/24 per sample
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr double kMsPerInputFrame = 1.0 / 48.0;
constexpr std::size_t kDecimation = 3;

// Rounds half away from zero and saturates; a NaN, which no integer can hold, becomes 0.
std::int64_t round_to_int64(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // The bound is 2^63, the first double too large for the type; casting it would be undefined.
    // The lower test is strict because -2^63 itself fits.
    if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Overflow needs both operands to have the same sign, so the sign of b tells which limit
        // was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::int16_t to_sample(float y) {
    if (std::isnan(y)) return 0;
    const float scaled = std::clamp(y, -1.0f, 1.0f) * 32767.0f;
    const float rounded = std::round(scaled);
    return static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

}  // namespace

std::array<float, Downsampler::kTaps> Downsampler::make_taps() {
    std::array<double, kTaps> products{};
    double sum = 0.0;
    for (std::size_t i = 0; i < kTaps; ++i) {
        const double n = static_cast<double>(static_cast<int>(i) - 31);
        const double x = static_cast<double>(i) / 62.0;
        // The centre tap would be 0/0; 7/24 is the limit of the formula there, kCutoff / kPi.
        const double h = n == 0.0 ? 7.0 / 24.0 : std::sin(n * kCutoff) / (n * kPi);
        const double w = (-0.5 * std::cos(x * kTwoPi) + 0.42) + 0.08 * std::cos(x * kFourPi);
        products[i] = w * h;
        sum += products[i];
    }
    std::array<float, kTaps> taps{};
    // Dividing by the sum makes the taps add up to 1, so a steady input level passes unchanged.
    for (std::size_t i = 0; i < kTaps; ++i) taps[i] = static_cast<float>(products[i] / sum);
    return taps;
}

Downsampler::Downsampler() : taps_(make_taps()) { frame_.reserve(kFrameBytes); }

PcmFrame Downsampler::emit() {
    PcmFrame out{std::exchange(frame_, {}), pending_start_.value_or(0)};
    frame_.reserve(kFrameBytes);
    pending_start_.reset();
    return out;
}

std::optional<PcmFrame> Downsampler::take_partial() {
    // The filter history and countdown are kept, so audio that follows continues without a break.
    const auto start = std::exchange(pending_start_, std::nullopt);
    if (!start || frame_.empty()) return std::nullopt;
    PcmFrame out{std::exchange(frame_, {}), *start};
    frame_.reserve(kFrameBytes);
    return out;
}

std::vector<PcmFrame> Downsampler::push(std::int64_t t, std::span<const float> samples, std::size_t channels) {
    std::vector<PcmFrame> out;
    if (channels == 0) return out;

    const double start = static_cast<double>(t);
    // A jump in either direction ends the running frame, because one start time could not describe
    // both sides of it.
    if (expected_next_ && std::fabs(start - *expected_next_) > kGapMs) {
        if (pending_start_ && !frame_.empty()) {
            out.push_back(emit());
        }
        pending_start_.reset();
    }

    const std::size_t frames = samples.size() / channels;
    const float divisor = static_cast<float>(channels);
    for (std::size_t k = 0; k < frames; ++k) {
        float mono = -0.0f;
        for (std::size_t c = 0; c < channels; ++c) mono += samples[k * channels + c];
        mono /= divisor;

        const std::size_t newest = ring_index_;
        // Each sample is stored twice, kTaps apart, so the filter can read its whole window
        // backwards without wrapping.
        history_[newest] = mono;
        history_[newest + kTaps] = mono;
        ring_index_ = newest + 1 == kTaps ? 0 : newest + 1;

        // Two of three inputs only enter the history; the filter sum is computed just for the ones
        // kept.
        if (countdown_ > 0) {
            --countdown_;
            continue;
        }
        countdown_ = kDecimation - 1;

        // Tap j weighs the sample j places older than the newest; the newest sits at newest + 63.
        const float* window = history_.data() + newest + kTaps;
        float y = -0.0f;
        for (std::size_t j = 0; j < kTaps; ++j) y += taps_[j] * *(window - j);

        if (frame_.empty()) {
            // The frame starts at its first kept sample: k = 72 adds 1.5 ms, rounded to 2.
            pending_start_ = add_saturating(t, round_to_int64(static_cast<double>(k) / 48.0));
        }
        const auto sample = static_cast<std::uint16_t>(to_sample(y));
        frame_.push_back(static_cast<std::uint8_t>(sample & 0xff));
        frame_.push_back(static_cast<std::uint8_t>(sample >> 8));
        if (frame_.size() == kFrameBytes) out.push_back(emit());
    }

    // Predicted from this block's own start, so small timing errors do not add up: 480 frames at
    // 1000 give 1010.
    expected_next_ = start + static_cast<double>(frames) * kMsPerInputFrame;
    return out;
}

}  // namespace tandrel::live_transcript::pcm
