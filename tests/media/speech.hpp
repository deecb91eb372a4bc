#pragma once

// Spoken test audio from espeak-ng, as 48 kHz mono floats, and the acoustic path a laptop puts between
// its speakers and its microphone.

#include "media/media_files.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tandrel::testing {

inline constexpr const char* kFarText =
    "The quarterly planning meeting will cover three topics today. First, we will review the results of the "
    "last release and the feedback we received from customers. Second, we need to agree on the schedule for "
    "the next two milestones, including the testing period and the documentation. Finally, I would like to "
    "hear from each team about the risks they see and what help they need.";

inline constexpr const char* kNearText =
    "Thanks, that sounds good to me. On our side the migration is almost done, but we still wait for the "
    "security review, which could take another week. I can send the details after the call.";

// Speech of at least `seconds`, the text repeated as needed; none when the tools are missing.
inline std::optional<std::vector<float>> speech(const std::string& text, const std::string& voice, double seconds) {
    if (!on_path("espeak-ng") || !on_path("ffmpeg")) return std::nullopt;
    TempDir dir;
    const auto wav = (dir / "speech.wav").string();
    const auto raw = (dir / "speech.f32").string();
    if (run_child({"espeak-ng", "-v", voice, "-s", "165", "-w", wav, text}).exit_code != 0) return std::nullopt;
    if (run_child({"ffmpeg", "-v", "error", "-y", "-i", wav, "-ar", "48000", "-ac", "1", "-f", "f32le", raw})
            .exit_code != 0) {
        return std::nullopt;
    }
    const auto once = read_values<float>(raw);
    if (once.empty()) return std::nullopt;
    std::vector<float> out;
    const auto wanted = static_cast<std::size_t>(seconds * 48'000);
    while (out.size() < wanted) out.insert(out.end(), once.begin(), once.end());
    out.resize(wanted);
    return out;
}

// The far end as the microphone hears it: `delay_ms` of travel, then a 50 ms tail of reflections decaying
// exponentially, the whole path `level_db` in energy. Sparse taps keep the convolution cheap.
inline std::vector<float> echo_of(const std::vector<float>& far, int delay_ms, double level_db = -10,
                                  std::uint32_t seed = 7) {
    struct Tap {
        std::size_t offset;
        float gain;
    };
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> where(1, 2'399);
    std::vector<Tap> taps{{0, 1.0f}};
    for (int i = 0; i < 48; ++i) {
        const std::size_t offset = where(rng);
        const float sign = (rng() & 1) ? 1.0f : -1.0f;
        taps.push_back({offset, sign * 0.6f * std::exp(-static_cast<float>(offset) / 600.0f)});
    }
    double energy = 0;
    for (const auto& tap : taps) energy += double{tap.gain} * tap.gain;
    const auto scale = static_cast<float>(std::sqrt(std::pow(10.0, level_db / 10) / energy));

    const auto delay = static_cast<std::size_t>(delay_ms) * 48;
    std::vector<float> mic(far.size(), 0.0f);
    for (const auto& tap : taps) {
        const std::size_t shift = delay + tap.offset;
        const float gain = tap.gain * scale;
        for (std::size_t i = shift; i < mic.size(); ++i) mic[i] += gain * far[i - shift];
    }
    return mic;
}

inline std::vector<float> to_stereo(const float* mono, std::size_t count) {
    std::vector<float> stereo(2 * count);
    for (std::size_t i = 0; i < count; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    return stereo;
}

inline double energy(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) sum += double{samples[i]} * samples[i];
    return sum;
}

}  // namespace tandrel::testing
