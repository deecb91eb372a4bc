/*
 * Checks the conversion of interleaved stereo to 48 kHz by linear interpolation when the input
 * arrives in buffers. step() is the input distance between two outputs, rate / 48000. position()
 * is where the next output lies, counted from the first frame of the next buffer; a negative value
 * lies between last_frame() and that frame. These carry the stream over a buffer boundary, so the
 * tests feed one resampler several buffers in order and look at both its state and its output.
 */
#include "capture/stereo_resampler.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>

namespace tandrel::capture {
namespace {

// Left rises with the frame index, right falls, so interpolation errors and swapped sides both show.
std::vector<float> ramp(std::size_t frames, std::size_t first = 0) {
    // first lets consecutive buffers continue one ramp: ramp(441) ends at frame 440 and ramp(441,
    // 441) goes on from 441.
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        out.push_back(static_cast<float>(first + i));
        out.push_back(-static_cast<float>(first + i));
    }
    return out;
}

struct RateCase {
    const char* name;
    double rate;
    std::size_t frames_per_buffer;
    std::vector<std::size_t> expected_frames;  // per buffer
    double position_after_each;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class ResamplerRate : public ::testing::TestWithParam<RateCase> {};

// A ramp resampled linearly stays a ramp: output frame k sits at input position k x step.
TEST_P(ResamplerRate, YieldsTheExpectedFramesAndStaysOnTheRamp) {
    const auto& c = GetParam();
    StereoResampler resampler(c.rate);
    std::size_t output_frame = 0;
    for (std::size_t buffer = 0; buffer < c.expected_frames.size(); ++buffer) {
        SCOPED_TRACE(buffer);
        const auto out = resampler.process(ramp(c.frames_per_buffer, buffer * c.frames_per_buffer));
        ASSERT_EQ(out.size(), 2 * c.expected_frames[buffer]);
        for (std::size_t k = 0; k < out.size() / 2; ++k, ++output_frame) {
            const double expected = static_cast<double>(output_frame) * resampler.step();
            // The tolerance grows with the value, 0.001 at 0 and 0.002 at 1000, to allow for float
            // rounding.
            ASSERT_NEAR(out[2 * k], expected, 1e-3 * (1 + expected * 1e-3)) << "frame " << output_frame;
            ASSERT_NEAR(out[2 * k + 1], -expected, 1e-3 * (1 + expected * 1e-3));
        }
        EXPECT_NEAR(resampler.position(), c.position_after_each, 1e-9);
        // One earlier frame is kept, so the next output may lie at most one frame before the new
        // buffer.
        EXPECT_GE(resampler.position(), -1.0);
    }
}

// At 44100 Hz the step is 0.91875. Outputs 0 to 478 lie before frame 440, which makes 479; the
// next is at 479 * 0.91875 = 440.08125, and less 441 that is -0.91875. Each later buffer gives
// 480, as 480 steps are exactly 441 frames. At 16000 Hz output 477 would fall exactly on the last
// frame, 159, and is left for the next buffer.
INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRate,
                         ::testing::Values(RateCase{"r96000_takes_every_second_frame", 96'000, 960, {480, 480}, 0.0},
                                           RateCase{"r44100", 44'100, 441, {479, 480, 480, 480}, -0.91875},
                                           RateCase{"r16000_first_buffer", 16'000, 160, {477}, -1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StereoResampler, A16kHzBufferLeavesTheNextStartingAtTheLastFrame) {
    StereoResampler resampler(16'000);
    const auto first = resampler.process(ramp(160));
    EXPECT_EQ(first.size() / 2, 477u);
    EXPECT_NEAR(resampler.position(), -1.0, 1e-9);
    EXPECT_EQ(resampler.last_frame(), (std::array<float, 2>{159.0f, -159.0f}));
    const auto second = resampler.process(ramp(160, 1000));  // a jump, to see where it starts
    ASSERT_FALSE(second.empty());
    EXPECT_NEAR(second[0], 159.0f, 1e-3) << "the first frame of the next buffer is last_frame itself";
}

TEST(StereoResampler, The44100ExampleStartsBetweenBuffers) {
    StereoResampler resampler(44'100);
    (void)resampler.process(ramp(441));
    // Second buffer starts 0.08125 of the way from frame 440 to frame 441.
    const auto out = resampler.process(ramp(441, 441));
    EXPECT_NEAR(out[0], 440.08125f, 1e-3);
}

TEST(StereoResampler, FirstOutputIsExactlyTheFirstInput) {
    StereoResampler resampler(22'050);
    const auto out = resampler.process(std::vector<float>{0.3f, -0.7f, 1.0f, 1.0f, 2.0f, 2.0f});
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], 0.3f);
    EXPECT_EQ(out[1], -0.7f);
}

TEST(StereoResampler, TooShortInputChangesNothingAndAnOddSampleIsIgnored) {
    StereoResampler resampler(44'100);
    // One float is half a frame, so position and last frame must stay as constructed.
    EXPECT_TRUE(resampler.process(std::vector<float>{5.0f}).empty());
    EXPECT_TRUE(resampler.process({}).empty());
    EXPECT_EQ(resampler.position(), 0.0);
    EXPECT_EQ(resampler.last_frame(), (std::array<float, 2>{0.0f, 0.0f}));

    (void)resampler.process(std::vector<float>{1, 2, 3, 4, 5, 6, 99});
    // Seven floats are three frames and a stray 99, so the last frame is 5, 6.
    EXPECT_EQ(resampler.last_frame(), (std::array<float, 2>{5.0f, 6.0f}));
}

TEST(StereoResampler, SplittingTheInputDoesNotChangeTheOutput) {
    const auto input = ramp(4'410);
    StereoResampler whole(44'100);
    const auto expected = whole.process(input);

    StereoResampler pieces(44'100);
    std::vector<float> got;
    std::size_t at = 0;
    // The pieces add up to 4,410 frames. The piece of one frame has no neighbour of its own to
    // interpolate with and depends on the frame carried over.
    for (std::size_t piece : {1u, 2u, 3u, 100u, 441u, 7u, 2000u, 1856u}) {
        const auto part = std::span<const float>(input).subspan(2 * at, 2 * piece);
        const auto out = pieces.process(part);
        got.insert(got.end(), out.begin(), out.end());
        at += piece;
    }
    ASSERT_EQ(at, 4'410u);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-3) << i;
}

TEST(StereoResampler, ARateThatCannotAdvanceGivesNothingInsteadOfLooping) {
    // A step of 0 would never move the position, a negative one would move it backwards, and NaN
    // makes each ordering comparison false, so a loop could not count on reaching the end of the
    // input.
    for (double rate : {0.0, -44'100.0, std::numeric_limits<double>::quiet_NaN()}) {
        StereoResampler resampler(rate);
        EXPECT_TRUE(resampler.process(ramp(100)).empty()) << rate;
    }
}

}  // namespace
}  // namespace tandrel::capture
