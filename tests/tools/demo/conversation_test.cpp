#include "conversation.hpp"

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

}  // namespace
}  // namespace tandrel::demo
