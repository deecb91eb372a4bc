#pragma once

// Both sides talking at once: the far side's voice reaches the microphone through a laptop's echo path
// while the user speaks over it. The echo tests and the double-talk benchmark judge the canceller's
// output with the same measures, so a figure of one can be compared with a floor of the other.

#include "media/speech.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tandrel::testing {

inline constexpr std::size_t kSpeechRate = 48'000;

struct DoubleTalk {
    std::vector<float> far;   // what the call plays
    std::vector<float> user;  // the user's voice alone, silent outside the double talk
    std::vector<float> echo;  // the far side as the microphone hears it
    std::vector<float> mic;   // echo and user together
    double talk_from = 0, talk_to = 0;
};

inline std::size_t sample_at(double seconds) { return static_cast<std::size_t>(seconds * kSpeechRate); }

// The far side speaks for `length` s, through an echo path of `echo_delay_ms` with a tail, 8 dB down (its
// reflections drawn from `echo_seed`); the user speaks from `talk_from` to `talk_to` s. None when
// espeak-ng or ffmpeg is missing.
inline std::optional<DoubleTalk> double_talk(double length, double talk_from, double talk_to, int echo_delay_ms = 70,
                                             std::uint32_t echo_seed = 7) {
    auto far = speech(kFarText, "en-us", length);
    const auto talk = speech(kNearText, "en-gb", talk_to - talk_from);
    if (!far || !talk) return std::nullopt;
    DoubleTalk scene;
    scene.far = std::move(*far);
    scene.talk_from = talk_from;
    scene.talk_to = talk_to;
    scene.user.assign(scene.far.size(), 0.0f);
    std::copy(talk->begin(), talk->end(), scene.user.begin() + static_cast<std::ptrdiff_t>(sample_at(talk_from)));
    scene.echo = echo_of(scene.far, echo_delay_ms, -8, echo_seed);
    scene.mic.resize(scene.echo.size());
    for (std::size_t i = 0; i < scene.mic.size(); ++i) scene.mic[i] = scene.echo[i] + scene.user[i];
    return scene;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

inline double loudest_window(const std::vector<float>& samples, std::size_t window) {
    double loudest = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        loudest = std::max(loudest, energy(samples, at, at + window));
    }
    return loudest;
}

// Echo return loss enhancement, in dB, of each 250 ms window from `from_s` to `to_s` in which `mic` is
// within 30 dB of its loudest window (the echo is audible there).
inline std::vector<double> erle_windows(const std::vector<float>& mic, const std::vector<float>& out, double from_s,
                                        double to_s) {
    constexpr std::size_t window = kSpeechRate / 4;
    const double audible = loudest_window(mic, window) * 1e-3;
    std::vector<double> erle;
    for (std::size_t at = sample_at(from_s); at + window <= std::min(mic.size(), sample_at(to_s)); at += window) {
        const double in = energy(mic, at, at + window);
        if (in < audible) continue;
        erle.push_back(10 * std::log10(in / std::max(energy(out, at, at + window), 1e-12)));
    }
    return erle;
}

// The output over the user's own voice, in dB, in each half-second window of the double talk where both
// voices are within 20 dB of their loudest window. What echo is left in these windows is far below the
// voice, so the figure is how much of the voice came through.
inline std::vector<double> voice_gains(const DoubleTalk& scene, const std::vector<float>& out) {
    constexpr std::size_t window = kSpeechRate / 2;
    const double user_floor = loudest_window(scene.user, window) * 1e-2;
    const double echo_floor = loudest_window(scene.echo, window) * 1e-2;
    std::vector<double> gains;
    for (std::size_t at = sample_at(scene.talk_from); at + window <= sample_at(scene.talk_to); at += window) {
        const double voice = energy(scene.user, at, at + window);
        if (voice < user_floor || energy(scene.echo, at, at + window) < echo_floor) continue;
        gains.push_back(10 * std::log10(std::max(energy(out, at, at + window), 1e-12) / voice));
    }
    return gains;
}

}  // namespace tandrel::testing
