#include "media/echo_canceller.hpp"

#include "diagnostics/capture.hpp"
#include "media/double_talk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tandrel::media::echo {
namespace {

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kBlock = 480;  // capture delivers 10 ms blocks

// Feeds far end and microphone through a real canceller as capture would (one clock, 10 ms blocks) and
// answers the microphone as it comes out, placed by the frames' times.
std::vector<float> cancel(const std::vector<float>& far, const std::vector<float>& mic, std::string& diagnostics) {
    auto canceller = EchoCanceller::create();
    EXPECT_TRUE(canceller) << canceller.error().message;
    std::vector<float> out(mic.size(), 0.0f);
    auto place = [&](const std::vector<Frame>& frames) {
        for (const auto& frame : frames) {
            const auto at = static_cast<std::size_t>(frame.pts_ms) * 48;
            for (std::size_t i = 0; i < frame.samples.size() / 2 && at + i < out.size(); ++i) {
                out[at + i] = frame.samples[2 * i];
            }
        }
    };
    diagnostics::Capture captured;
    for (std::size_t at = 0; at + kBlock <= mic.size(); at += kBlock) {
        const auto pts = static_cast<std::int64_t>(at / 48);
        canceller->render(pts, tandrel::testing::to_stereo(far.data() + at, kBlock));
        canceller->capture(pts, tandrel::testing::to_stereo(mic.data() + at, kBlock));
        place(canceller->ready());
    }
    canceller->drain();
    place(canceller->ready());
    diagnostics = captured.text();
    return out;
}

double aggregate_erle(const std::vector<float>& mic, const std::vector<float>& out, double from_s, double to_s) {
    const auto from = static_cast<std::size_t>(from_s * kRate);
    const auto to = static_cast<std::size_t>(to_s * kRate);
    return 10 * std::log10(tandrel::testing::energy(mic, from, to) /
                           std::max(tandrel::testing::energy(out, from, to), 1e-12));
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(EchoQuality, SpeechThroughAnEchoPathIsCancelledWithinSeconds) {
    for (int delay_ms : {10, 40}) {
        SCOPED_TRACE(delay_ms);
        const auto far = tandrel::testing::speech(tandrel::testing::kFarText, "en-us", 20);
        if (!far) GTEST_SKIP() << "espeak-ng and ffmpeg are needed";
        const auto mic = tandrel::testing::echo_of(*far, delay_ms);
        std::string diagnostics;
        const auto out = cancel(*far, mic, diagnostics);
        EXPECT_TRUE(diagnostics.empty()) << "every frame is processed: " << first_line(diagnostics);

        const double early = aggregate_erle(mic, out, 5, 10);
        const double settled = tandrel::testing::median(tandrel::testing::erle_windows(mic, out, 10, 20));
        EXPECT_GE(early, 10.0);
        EXPECT_GE(settled, 30.0);
    }
}

TEST(EchoQuality, ALongAcousticDelayIsStillFoundWithinAHalfMinute) {
    const auto far = tandrel::testing::speech(tandrel::testing::kFarText, "en-us", 30);
    if (!far) GTEST_SKIP() << "espeak-ng and ffmpeg are needed";
    const auto mic = tandrel::testing::echo_of(*far, 120);
    std::string diagnostics;
    const auto out = cancel(*far, mic, diagnostics);
    EXPECT_TRUE(diagnostics.empty()) << first_line(diagnostics);
    EXPECT_GE(aggregate_erle(mic, out, 20, 30), 20.0);
}

// The far side speaks for 40 s; the user speaks over it from 10 s to 25 s; the echo path has a tail and is
// 8 dB down. Over the whole range of acoustic delays the canceller settles early, keeps the user's voice
// while both talk (the median window within 3 dB, none lost) and still cancels the far side alone well.
TEST(EchoQuality, TheUsersVoiceKeepsItsLevelWhileTheFarSideSpeaks) {
    for (int delay_ms : {10, 70, 120}) {
        SCOPED_TRACE(delay_ms);
        const auto scene = tandrel::testing::double_talk(40, 10, 25, delay_ms);
        if (!scene) GTEST_SKIP() << "espeak-ng and ffmpeg are needed";
        std::string diagnostics;
        const auto out = cancel(scene->far, scene->mic, diagnostics);
        EXPECT_TRUE(diagnostics.empty()) << first_line(diagnostics);

        const auto gains = tandrel::testing::voice_gains(*scene, out);
        ASSERT_GE(gains.size(), 10u);
        EXPECT_GE(tandrel::testing::median(gains), -3.5);
        EXPECT_GE(*std::min_element(gains.begin(), gains.end()), -9.0);
        const auto far_alone = [&](double from, double to) {
            return tandrel::testing::median(tandrel::testing::erle_windows(scene->echo, out, from, to));
        };
        EXPECT_GE(far_alone(5, 10), 45.0) << "settled before the double talk";
        EXPECT_GE(far_alone(26, 40), 55.0) << "still cancelling after it";
    }
}

TEST(EchoQuality, NearEndSpeechAloneKeepsItsLevel) {
    const auto near = tandrel::testing::speech(tandrel::testing::kNearText, "en-gb", 12);
    if (!near) GTEST_SKIP() << "espeak-ng and ffmpeg are needed";
    const std::vector<float> silent_far(near->size(), 0.0f);
    std::string diagnostics;
    const auto out = cancel(silent_far, *near, diagnostics);
    EXPECT_TRUE(diagnostics.empty()) << first_line(diagnostics);
    // The first second lets the filters settle.
    const double change = aggregate_erle(*near, out, 1, 12);
    EXPECT_LE(std::abs(change), 3.0) << change << " dB";
}

}  // namespace
}  // namespace tandrel::media::echo
