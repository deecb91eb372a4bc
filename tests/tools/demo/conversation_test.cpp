#include "conversation.hpp"
#include "echo_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace tandrel::demo {
namespace {

std::vector<float> tone(std::size_t length, float amplitude, double frequency) {
    std::vector<float> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = amplitude * static_cast<float>(std::sin(0.0001 * frequency * i));
    return out;
}

std::vector<float> stereo(const std::vector<float>& mono, std::size_t begin, std::size_t count, float gain = 1) {
    std::vector<float> out;
    for (std::size_t i = begin; i < begin + count; ++i) {
        out.push_back(mono[i % mono.size()] * gain);
        out.push_back(mono[i % mono.size()] * gain);
    }
    return out;
}

TEST(EchoPath, ReflectionsArriveLaterAndWeakerAroundTheLoop) {
    // An impulse 10 ms before the loop's end must echo at the loop's start: the voices loop.
    std::vector<float> far(48'000, 0.0f);
    far[far.size() - 480] = 1.0f;
    const auto echo = echo_of(far);
    const auto loudest = std::max_element(echo.begin(), echo.end());
    const auto at = static_cast<std::size_t>(loudest - echo.begin());
    EXPECT_GE(at, 30 * 48u);  // 40 ms after the impulse, wrapped
    EXPECT_LE(at, 40 * 48u);
    EXPECT_LT(*loudest, 0.3f);
    EXPECT_GT(*loudest, 0.05f);
    // Nothing comes before the sound that causes it.
    for (std::size_t i = far.size() - 480; i < far.size(); ++i) EXPECT_LT(std::fabs(echo[i]), 1e-20f) << i;
}

TEST(Conversation, TheMicrophoneHearsTheUserAndTheEchoInTurns) {
    const auto c = make_conversation(tone(30'000, 0.9f, 400), tone(20'000, 0.2f, 700));
    ASSERT_EQ(c.far.size(), c.user.size());
    ASSERT_EQ(c.far.size(), c.microphone.size());
    EXPECT_EQ(c.far.size() % kBlock, 0u);
    std::size_t both = 0;
    for (std::size_t i = 0; i < c.far.size(); ++i) {
        EXPECT_FLOAT_EQ(c.microphone[i], c.user[i] + c.echo[i]);
        if (c.far[i] != 0.0f && c.user[i] != 0.0f) ++both;
    }
    EXPECT_EQ(both, 0u);  // the two sides never talk at once, so the echo can be heard alone
    EXPECT_LE(*std::max_element(c.far.begin(), c.far.end()), 0.6f + 1e-6f);
    EXPECT_LE(*std::max_element(c.user.begin(), c.user.end()), 0.5f + 1e-6f);
}

class EchoMeterTest : public ::testing::Test {
protected:
    Conversation c = make_conversation(tone(24'000, 0.9f, 400), tone(24'000, 0.4f, 700));
    EchoMeter meter{c};

    // Feeds the whole loop once from `start_ms`; the cancelled microphone keeps `gain` of the echo and all of
    // the user.
    void feed(std::int64_t start_ms, float echo_gain, float user_gain = 1) {
        for (std::size_t b = 0; b * kBlock < c.microphone.size(); ++b) {
            const std::int64_t pts = start_ms + static_cast<std::int64_t>(b * 10);
            meter.before(pts, stereo(c.microphone, b * kBlock, kBlock));
            std::vector<float> after = stereo(c.echo, b * kBlock, kBlock, echo_gain);
            const auto user = stereo(c.user, b * kBlock, kBlock, user_gain);
            for (std::size_t i = 0; i < after.size(); ++i) after[i] += user[i];
            meter.after(pts, after);
        }
    }
};

TEST_F(EchoMeterTest, ReadsTheReductionOfTheEchoAlone) {
    feed(5'000, 0.1f);
    const auto reading = meter.reading();
    EXPECT_EQ(reading.misplaced, 0u);
    ASSERT_TRUE(reading.reduction_db());
    EXPECT_NEAR(*reading.reduction_db(), 20.0, 0.01);
    EXPECT_GT(reading.samples, 24'000u / 2);
}

TEST_F(EchoMeterTest, TheUserSpeakingDoesNotCount) {
    feed(0, 0.1f, 5.0f);
    ASSERT_TRUE(meter.reading().reduction_db());
    EXPECT_NEAR(*meter.reading().reduction_db(), 20.0, 0.01);
}

TEST_F(EchoMeterTest, AnEchoRemovedEntirelyReadsAsInfinite) {
    feed(0, 0.0f);
    ASSERT_TRUE(meter.reading().reduction_db());
    EXPECT_TRUE(std::isinf(*meter.reading().reduction_db()));
}

TEST_F(EchoMeterTest, NothingMeasuredIsNoReading) { EXPECT_FALSE(meter.reading().reduction_db()); }

TEST_F(EchoMeterTest, BlocksOffTheirPlaceAreNoticed) {
    // The first block went missing: everything after it sits 10 ms early on the loop.
    for (std::size_t b = 1; b * kBlock < c.microphone.size(); ++b) {
        meter.before(static_cast<std::int64_t>(b * 10 - 10), stereo(c.microphone, b * kBlock, kBlock));
    }
    EXPECT_GT(meter.reading().misplaced, 0u);
}

}  // namespace
}  // namespace tandrel::demo
