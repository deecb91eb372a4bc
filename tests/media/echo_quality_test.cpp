#include "media/echo_canceller.hpp"

#include "diagnostics/capture.hpp"
#include "media/speech.hpp"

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

// Echo return loss enhancement, in dB, of each 250 ms window in which the echo is audible (within 30 dB
// of the loudest window), starting at `from_s`.
std::vector<double> erle_windows(const std::vector<float>& mic, const std::vector<float>& out, double from_s,
                                 double to_s) {
    constexpr std::size_t window = kRate / 4;
    double loudest = 0;
    for (std::size_t at = 0; at + window <= mic.size(); at += window) {
        loudest = std::max(loudest, tandrel::testing::energy(mic, at, at + window));
    }
    std::vector<double> erle;
    const auto from = static_cast<std::size_t>(from_s * kRate);
    const auto to = std::min(mic.size(), static_cast<std::size_t>(to_s * kRate));
    for (std::size_t at = from; at + window <= to; at += window) {
        const double in = tandrel::testing::energy(mic, at, at + window);
        if (in < loudest * 1e-3) continue;
        const double left = std::max(tandrel::testing::energy(out, at, at + window), 1e-12);
        erle.push_back(10 * std::log10(in / left));
    }
    return erle;
}

double aggregate_erle(const std::vector<float>& mic, const std::vector<float>& out, double from_s, double to_s) {
    const auto from = static_cast<std::size_t>(from_s * kRate);
    const auto to = static_cast<std::size_t>(to_s * kRate);
    return 10 * std::log10(tandrel::testing::energy(mic, from, to) /
                           std::max(tandrel::testing::energy(out, from, to), 1e-12));
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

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
        const double settled = median(erle_windows(mic, out, 10, 20));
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

// The far side speaks throughout; the user speaks over it from 10 s to 25 s; the echo path is 70 ms with a
// tail, 8 dB down.
TEST(EchoQuality, TheUsersVoiceKeepsItsLevelWhileTheFarSideSpeaks) {
    constexpr double talk_from = 10, talk_to = 25, length = 34;
    const auto far = tandrel::testing::speech(tandrel::testing::kFarText, "en-us", length);
    const auto talk = tandrel::testing::speech(tandrel::testing::kNearText, "en-gb", talk_to - talk_from);
    if (!far || !talk) GTEST_SKIP() << "espeak-ng and ffmpeg are needed";
    std::vector<float> user(far->size(), 0.0f);
    std::copy(talk->begin(), talk->end(), user.begin() + static_cast<std::ptrdiff_t>(talk_from * kRate));
    const auto echo = tandrel::testing::echo_of(*far, 70, -8);
    std::vector<float> mic(echo.size());
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + user[i];
    std::string diagnostics;
    const auto out = cancel(*far, mic, diagnostics);
    EXPECT_TRUE(diagnostics.empty()) << first_line(diagnostics);

    // Output over the user's own voice, in the half-second windows where both voices are within 20 dB of
    // their loudest window; the residual echo in them is far below the voice.
    constexpr std::size_t window = kRate / 2;
    double loudest_user = 0, loudest_echo = 0;
    for (std::size_t at = 0; at + window <= mic.size(); at += window) {
        loudest_user = std::max(loudest_user, tandrel::testing::energy(user, at, at + window));
        loudest_echo = std::max(loudest_echo, tandrel::testing::energy(echo, at, at + window));
    }
    std::vector<double> gains;
    for (auto at = static_cast<std::size_t>(talk_from * kRate); at + window <= talk_to * kRate; at += window) {
        const double voice = tandrel::testing::energy(user, at, at + window);
        if (voice < loudest_user * 1e-2 || tandrel::testing::energy(echo, at, at + window) < loudest_echo * 1e-2) continue;
        gains.push_back(10 * std::log10(std::max(tandrel::testing::energy(out, at, at + window), 1e-12) / voice));
    }
    ASSERT_GE(gains.size(), 10u);
    EXPECT_GE(median(gains), -3.5);
    EXPECT_GE(*std::min_element(gains.begin(), gains.end()), -9.0);
    // Suppressing less while both talk still leaves the far side alone well cancelled afterwards.
    EXPECT_GE(median(erle_windows(echo, out, talk_to + 1, length)), 45.0);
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
