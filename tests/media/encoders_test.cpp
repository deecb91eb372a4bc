/*
 * Checks the Opus and VP8 wrappers against the real codec libraries: the frame length, pre-skip
 * and duration they report, the exact error texts, and the flags and times on encoded packets.
 * Failures come back as values carrying a message, so each test asserts the outcome before reading
 * the result or the error. Inputs come from the shared tone and pattern helpers, except where a
 * test needs a deliberately odd size.
 */
#include "media/opus_encoder.hpp"
#include "media/vp8_encoder.hpp"

#include "media/encode_helpers.hpp"

#include <gtest/gtest.h>

namespace tandrel::media {
namespace {

using records::I420Frame;

// The frame length covers both channels: 48,000 x 0.02 s x 2 = 1,920 samples.
TEST(OpusEncoder, StereoAt48kHzHasTwentyMillisecondFramesAndAPreSkip) {
    auto opus = opus_enc::OpusEncoder::create(48'000, 2, 96'000);
    ASSERT_TRUE(opus) << opus.error().message;
    EXPECT_EQ(opus->frame_length(), 1'920u);
    EXPECT_EQ(opus->channels(), 2);
    // libopus looks 6.5 ms ahead at 48 kHz.
    EXPECT_EQ(opus->pre_skip(), 312);

    // 960 stereo frames are 1,920 floats, exactly one encoder frame.
    const auto pcm = testing::tone(960, 440, 0.3f);
    const auto packet = opus->encode(pcm);
    ASSERT_TRUE(packet) << packet.error().message;
    EXPECT_FALSE(packet->empty());
    EXPECT_LE(packet->size(), opus_enc::OpusEncoder::max_packet_bytes);
}

// In mono the frame length is 16,000 x 0.02 s = 320. The pre-skip counts 48 kHz samples whatever
// the input rate, so here it must be a multiple of 48 / 16 = 3.
TEST(OpusEncoder, PreSkipIsExpressedAt48kHzForOtherRates) {
    auto opus = opus_enc::OpusEncoder::create(16'000, 1, 32'000);
    ASSERT_TRUE(opus) << opus.error().message;
    EXPECT_EQ(opus->frame_length(), 320u);
    EXPECT_GT(opus->pre_skip(), 0);
    EXPECT_EQ(opus->pre_skip() % 3, 0) << "a 16 kHz look-ahead scaled by three";
}

TEST(OpusEncoder, CreationAndEncodingErrorsCarryTheirTexts) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        int channels;
        const char* message;
    };
    // The channel count is refused with a text that names it, while a rate Opus does not support
    // yields the general error text behind a prefix saying which step failed.
    for (const Case c : {Case{"three channels", 48'000, 3, "unsupported opus channel count 3"},
                         Case{"no channels", 48'000, 0, "unsupported opus channel count 0"},
                         Case{"unsupported rate", 44'100, 2, "create the opus encoder: invalid argument"}}) {
        SCOPED_TRACE(c.name);
        const auto opus = opus_enc::OpusEncoder::create(c.rate, c.channels, 96'000);
        ASSERT_FALSE(opus);
        EXPECT_EQ(opus.error().message, c.message);
    }

    auto opus = *opus_enc::OpusEncoder::create(48'000, 2, 96'000);
    const std::vector<float> odd_length(2 * 1'000, 0.0f);  // 1,000 samples per channel is no Opus frame size
    const auto packet = opus.encode(odd_length);
    ASSERT_FALSE(packet);
    // Encoding passes the error text on without the prefix that creation adds.
    EXPECT_EQ(packet.error().message, "invalid argument");
}

TEST(Vp8Encoder, RefusesAnEmptySizeOrRateBeforeTouchingLibvpx) {
    // Each case has just one zero, so every one of the three values is shown to be checked by
    // itself.
    for (auto [w, h, fps] : {std::tuple{0u, 720u, 20u}, std::tuple{1280u, 0u, 20u}, std::tuple{1280u, 720u, 0u}}) {
        const auto vp8 = vp8::Vp8Encoder::create(w, h, fps, 1'500, 200);
        ASSERT_FALSE(vp8);
        EXPECT_EQ(vp8.error().message, "vp8 encoder needs a non-empty frame size and a frame rate");
    }
}

// The duration is 1000 / rate in whole milliseconds: 20 fps gives 50, while 3,000 fps would round
// down to 0 and is raised to 1.
TEST(Vp8Encoder, FrameDurationFollowsTheRateButIsAtLeastOneMillisecond) {
    EXPECT_EQ(vp8::Vp8Encoder::create(64, 64, 20, 1'500, 200)->frame_duration_ms(), 50u);
    EXPECT_EQ(vp8::Vp8Encoder::create(64, 64, 3'000, 1'500, 200)->frame_duration_ms(), 1u);
}

TEST(Vp8Encoder, FramesOfAnotherSizeOrWithWrongPlanesAreRefused) {
    auto vp8 = *vp8::Vp8Encoder::create(1920, 1080, 20, 1'500, 200);
    const auto other = vp8.encode(testing::pattern_frame(1280, 720, 0), 0, 0);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "frame is 1280x720, encoder expects 1920x1080");

    auto small = *vp8::Vp8Encoder::create(5, 3, 20, 1'500, 200);
    // For 5x3 the luma plane has 15 bytes and each chroma plane 3 x 2 = 6, as halves round up.
    records::I420Frame frame{std::vector<std::uint8_t>(15, 80), std::vector<std::uint8_t>(6, 128),
                    std::vector<std::uint8_t>(6, 128), 5, 3};
    // The intact frame must pass first; otherwise the refusals below could have another cause than
    // the absent byte.
    const auto fits = small.encode(frame, 0, vp8::force_key_frame);
    ASSERT_TRUE(fits) << fits.error().message;

    for (auto plane : {&frame.y, &frame.u, &frame.v}) {
        records::I420Frame wrong = frame;
        // The pointer refers to the original frame and only tells which plane of the fresh copy to
        // shorten, so each round has exactly one wrong plane.
        auto& p = plane == &frame.y ? wrong.y : plane == &frame.u ? wrong.u : wrong.v;
        p.pop_back();
        const auto refused = small.encode(wrong, 50, 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "i420 plane sizes do not match the frame size");
    }
}

TEST(Vp8Encoder, ForcedKeyFramesAndTimestampsComeBackOnThePackets) {
    auto vp8 = *vp8::Vp8Encoder::create(160, 120, 20, 1'500, 200);
    std::vector<records::EncodedPacket> all;
    for (int i = 0; i < 12; ++i) {
        // Frame 0 and a frame in mid-stream are forced, the second showing that a key frame can be
        // had on request and not just at the start.
        const long flags = (i == 0 || i == 7) ? vp8::force_key_frame : 0;
        auto packets = vp8.encode(testing::pattern_frame(160, 120, i), 50 * i, flags);
        ASSERT_TRUE(packets) << packets.error().message;
        // This has to stop the test on a mismatch, since front() needs a packet and all[1] below
        // relies on one packet per frame.
        ASSERT_EQ(packets->size(), 1u) << "no lag: one packet per frame";
        EXPECT_EQ(packets->front().timestamp, 50 * i);
        if (flags) {
            EXPECT_TRUE(packets->front().key_frame) << i;
        }
        all.insert(all.end(), packets->begin(), packets->end());
    }
    // The force flag holds for one call: the frame right after a forced one is a delta frame.
    EXPECT_FALSE(all[1].key_frame);
    const auto flushed = vp8.flush();
    ASSERT_TRUE(flushed) << flushed.error().message;
    EXPECT_TRUE(flushed->empty()) << "without lag nothing is held back";
}

}  // namespace
}  // namespace tandrel::media
