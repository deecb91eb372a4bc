#include "live_transcript/pcm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tandrel::live_transcript::pcm {
namespace {

std::vector<float> stereo(std::size_t frames, float left, float right) {
    std::vector<float> out;
    out.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        out.push_back(left);
        out.push_back(right);
    }
    return out;
}

std::vector<std::int16_t> samples_of(const PcmFrame& frame) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < frame.bytes.size(); i += 2) {
        out.push_back(static_cast<std::int16_t>(frame.bytes[i] | (frame.bytes[i + 1] << 8)));
    }
    return out;
}

TEST(DownsamplerTaps, MatchTheReferenceLowPass) {
    const auto taps = Downsampler::make_taps();
    EXPECT_FLOAT_EQ(taps[31], 0.29168007f);
    EXPECT_FLOAT_EQ(taps[30], 0.25148240f);
    EXPECT_FLOAT_EQ(taps[29], 0.15116867f);
    EXPECT_FLOAT_EQ(taps[28], 0.03909249f);
    EXPECT_GT(taps[0], 0.0f);
    EXPECT_LT(taps[0], 1e-19f);
    double sum = 0;
    for (std::size_t i = 0; i < taps.size(); ++i) {
        EXPECT_EQ(taps[i], taps[62 - i]) << i;
        sum += taps[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(DownsamplerFrames, HundredMillisecondsGiveOneFullFrameStampedWithItsStart) {
    Downsampler d;
    auto first = d.push(1'000, stereo(4'800, 0.25f, 0.25f), 2);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes.size(), 3'200u);
    EXPECT_EQ(first[0].start_ms, 1'000);
    auto second = d.push(1'100, stereo(4'800, 0.25f, 0.25f), 2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].start_ms, 1'100);
    EXPECT_EQ(d.buffered_bytes(), 0u);
    EXPECT_EQ(d.pending_start(), std::nullopt);
}

TEST(DownsamplerFrames, LevelsOfConstantInput) {
    struct Case {
        float left, right;
        std::int16_t settled;
    };
    for (const auto& c : {Case{1.0f, -1.0f, 0}, Case{0.5f, 0.5f, 16'384}, Case{1.0f, 1.0f, 32'767},
                          Case{-1.0f, -1.0f, -32'767}, Case{4.0f, 4.0f, 32'767}}) {
        Downsampler d;
        auto frames = d.push(0, stereo(4'800, c.left, c.right), 2);
        ASSERT_EQ(frames.size(), 1u);
        const auto s = samples_of(frames[0]);
        // Output sample n reads input frames up to 3n; from n = 21 on the whole history holds the input.
        for (std::size_t n = 21; n < s.size(); ++n) ASSERT_EQ(s[n], c.settled) << c.left << " at " << n;
        if (c.settled > 0 && c.left <= 1.0f) {
            // The zeroed history makes a fresh lane ramp up.
            EXPECT_LT(s[0], s[10]);
            EXPECT_LT(s[10], s[20]);
        }
    }
}

TEST(DownsamplerFrames, SamplesAreLittleEndian) {
    Downsampler d;
    auto frames = d.push(0, stereo(4'800, 1.0f, 1.0f), 2);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes[3'198], 0xff);
    EXPECT_EQ(frames[0].bytes[3'199], 0x7f);
}

TEST(DownsamplerFrames, NotANumberBecomesSilenceAndWashesOut) {
    Downsampler d;
    auto input = stereo(4'800, 0.5f, 0.5f);
    input[0] = std::numeric_limits<float>::quiet_NaN();
    auto frames = d.push(0, input, 2);
    ASSERT_EQ(frames.size(), 1u);
    const auto s = samples_of(frames[0]);
    // The NaN stays in the 63-sample history for output samples 0..20.
    for (std::size_t n = 0; n <= 20; ++n) EXPECT_EQ(s[n], 0) << n;
    EXPECT_EQ(s[21], 16'384);
}

TEST(DownsamplerGaps, MoreThanThirtyMillisecondsAwayClosesThePartialFrame) {
    struct Case {
        std::int64_t next_start;
        bool gap;
    };
    // 480 input frames (10 ms) end at 10.0 ms.
    for (const auto& c : {Case{40, false}, Case{41, true}, Case{-20, false}, Case{-21, true}}) {
        Downsampler d;
        EXPECT_TRUE(d.push(0, stereo(480, 0.1f, 0.1f), 2).empty());
        ASSERT_EQ(d.buffered_bytes(), 320u);
        auto frames = d.push(c.next_start, stereo(3, 0.1f, 0.1f), 2);
        if (c.gap) {
            ASSERT_EQ(frames.size(), 1u) << c.next_start;
            EXPECT_EQ(frames[0].bytes.size(), 320u);
            EXPECT_EQ(frames[0].start_ms, 0);
            // The next output sample starts a new frame at the new block's time.
            EXPECT_EQ(d.pending_start(), c.next_start);
        } else {
            EXPECT_TRUE(frames.empty()) << c.next_start;
            EXPECT_EQ(d.pending_start(), 0);
        }
        EXPECT_EQ(d.buffered_bytes(), 322u - (c.gap ? 320u : 0u));
    }
}

TEST(DownsamplerGaps, FrameStartsRoundHalvesAwayFromZero) {
    Downsampler d;
    // 4,776 input frames give 1,592 output samples; the next block completes the frame with its frames 0..21
    // (outputs at 0, 3, ..., 21) and starts the next one at its frame 24, half a millisecond in.
    EXPECT_TRUE(d.push(0, stereo(4'776, 0.1f, 0.1f), 2).empty());
    auto frames = d.push(100, stereo(4'800, 0.1f, 0.1f), 2);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].start_ms, 0);
    EXPECT_EQ(d.pending_start(), 101);
    auto partial = d.take_partial();
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->start_ms, 101);
    EXPECT_EQ(partial->bytes.size(), (4'800u - 24u) / 3u * 2u);
}

TEST(DownsamplerInput, OddValuesZeroChannelsAndEmptyBlocks) {
    Downsampler d;
    const std::vector<float> seven{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.9f};
    EXPECT_TRUE(d.push(500, seven, 2).empty());
    EXPECT_EQ(d.expected_next(), 500.0 + 3.0 * (1.0 / 48.0));
    EXPECT_EQ(d.buffered_bytes(), 2u);  // frame 0 produced a sample, frames 1 and 2 only filled the history

    EXPECT_TRUE(d.push(900, seven, 0).empty());
    EXPECT_EQ(d.expected_next(), 500.0 + 3.0 * (1.0 / 48.0));
    EXPECT_EQ(d.buffered_bytes(), 2u);

    // A block shorter than one input frame only moves the expected start.
    EXPECT_TRUE(d.push(510, std::vector<float>{0.5f}, 2).empty());
    EXPECT_EQ(d.expected_next(), 510.0);
    EXPECT_EQ(d.pending_start(), 500);
}

TEST(DownsamplerInput, TakePartialLeavesThePhaseAndHistory) {
    Downsampler a;
    Downsampler b;
    const auto block = stereo(100, 0.3f, -0.1f);
    a.push(0, block, 2);
    b.push(0, block, 2);
    ASSERT_TRUE(a.take_partial().has_value());
    EXPECT_EQ(a.take_partial(), std::nullopt);
    EXPECT_EQ(a.pending_start(), std::nullopt);
    // Both go on producing the same samples; only where the frames are cut differs.
    auto rest_a = a.push(2, stereo(4'800, 0.3f, -0.1f), 2);
    auto rest_b = b.push(2, stereo(4'800, 0.3f, -0.1f), 2);
    ASSERT_EQ(rest_a.size(), 1u);
    ASSERT_EQ(rest_b.size(), 1u);
    const auto sa = samples_of(rest_a[0]);
    const auto sb = samples_of(rest_b[0]);
    const std::size_t cut = 34;  // outputs b had buffered from the first block: ceil(100 / 3)
    for (std::size_t n = 0; n + cut < sb.size(); ++n) ASSERT_EQ(sa[n], sb[n + cut]) << n;
}

// The filter's definition evaluated directly over the whole input, whatever the block boundaries and gaps:
// output n is Σ_j tap_j × mono[3n − j], summed in ascending j from −0.0 in single precision.
std::vector<std::int16_t> reference(const std::vector<float>& mono) {
    const auto taps = Downsampler::make_taps();
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < mono.size(); i += 3) {
        float y = -0.0f;
        for (std::size_t j = 0; j < taps.size(); ++j) {
            const float x = j <= i ? mono[i - j] : 0.0f;
            const float product = taps[j] * x;
            y += product;
        }
        const float scaled = std::round(std::fmax(-1.0f, std::fmin(1.0f, y)) * 32767.0f);
        out.push_back(static_cast<std::int16_t>(scaled));
    }
    return out;
}

TEST(DownsamplerExactness, BlocksAndGapsDoNotChangeTheSamples) {
    std::vector<float> interleaved;
    std::vector<float> mono;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 20'000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float l = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
        seed = seed * 1664525u + 1013904223u;
        const float r = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f * 0.5f;
        interleaved.push_back(l);
        interleaved.push_back(r);
        mono.push_back((-0.0f + l + r) / 2.0f);
    }
    Downsampler d;
    std::vector<std::int16_t> produced;
    std::size_t at = 0;
    std::int64_t t = 0;
    const std::size_t sizes[] = {1, 479, 480, 7, 2'000, 4'801, 13, 960};
    for (std::size_t k = 0; at < mono.size(); ++k) {
        const std::size_t frames = std::min(sizes[k % std::size(sizes)], mono.size() - at);
        // Every third block arrives after a gap, which only cuts frames.
        t += (k % 3 == 2) ? 1'000 : 0;
        for (auto& frame : d.push(t, std::span<const float>(interleaved).subspan(at * 2, frames * 2), 2)) {
            auto s = samples_of(frame);
            produced.insert(produced.end(), s.begin(), s.end());
        }
        t += static_cast<std::int64_t>(frames / 48);
        at += frames;
    }
    if (auto rest = d.take_partial()) {
        auto s = samples_of(*rest);
        produced.insert(produced.end(), s.begin(), s.end());
    }
    EXPECT_EQ(produced, reference(mono));
}

}  // namespace
}  // namespace tandrel::live_transcript::pcm
