// The echo canceller under double talk, for each module setting worth comparing.
//
// The far side speaks for 40 s; its voice reaches the microphone through a synthetic echo path (70 ms of
// travel, then a decaying tail of reflections, the whole path 8 dB down). The user speaks from 10 s to
// 25 s, over the far side. Both sources go through the echo canceller in 10 ms blocks on one clock, as
// capture hands them to the pipeline. Reported, per setting:
// - the user's voice gain while both talk: output over the user's own voice, in half-second windows in
//   which both voices are present (median and worst window);
// - the echo reduction where only the far side speaks, after the double talk (median of half-second
//   windows from 26 s on) and before it (5 s to 10 s, how far the canceller had come);
// - the user's voice alone (no far end at all), its change over 1 s to 15 s;
// - the processing time of the 40 s.

#include "media/echo_canceller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tandrel::media::echo;

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kBlock = 480;
constexpr std::size_t kWindow = kRate / 2;
constexpr double kLength = 40, kTalkFrom = 10, kTalkTo = 25;

std::optional<std::vector<float>> read_f32(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    if (samples.empty()) return std::nullopt;
    return samples;
}

std::vector<float> looped(const std::vector<float>& once, std::size_t length) {
    std::vector<float> out;
    while (out.size() < length) out.insert(out.end(), once.begin(), once.end());
    out.resize(length);
    return out;
}

// `delay_ms` of travel (70 ms unless asked otherwise), then 48 reflections over 50 ms decaying exponentially; the whole path -8 dB in energy.
std::vector<float> echo_of(const std::vector<float>& far, std::size_t delay_ms) {
    struct Tap {
        std::size_t offset;
        float gain;
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> where(1, 2'399);
    std::vector<Tap> taps{{0, 1.0f}};
    for (int i = 0; i < 48; ++i) {
        const std::size_t offset = where(rng);
        const float sign = (rng() & 1) ? 1.0f : -1.0f;
        taps.push_back({offset, sign * 0.6f * std::exp(-static_cast<float>(offset) / 600.0f)});
    }
    double energy = 0;
    for (const auto& tap : taps) energy += double{tap.gain} * tap.gain;
    const auto scale = static_cast<float>(std::sqrt(std::pow(10.0, -0.8) / energy));
    const std::size_t delay = delay_ms * 48;
    std::vector<float> mic(far.size(), 0.0f);
    for (const auto& tap : taps) {
        const std::size_t shift = delay + tap.offset;
        for (std::size_t i = shift; i < mic.size(); ++i) mic[i] += tap.gain * scale * far[i - shift];
    }
    return mic;
}

std::vector<float> stereo(const float* mono, std::size_t count) {
    std::vector<float> out(2 * count);
    for (std::size_t i = 0; i < count; ++i) out[2 * i] = out[2 * i + 1] = mono[i];
    return out;
}

// The microphone as the canceller hands it on, placed by the frames' times.
std::optional<std::vector<float>> cancel(const ModuleSettings& settings, const std::vector<float>& far,
                                         const std::vector<float>& mic) {
    auto module = create_webrtc_processor(settings);
    if (!module) {
        std::fprintf(stderr, "double_talk_bench: %s\n", module.error().message.c_str());
        return std::nullopt;
    }
    EchoCanceller canceller(std::move(*module));
    std::vector<float> out(mic.size(), 0.0f);
    auto place = [&](const std::vector<Frame>& frames) {
        for (const auto& frame : frames) {
            const auto at = static_cast<std::size_t>(frame.pts_ms) * 48;
            for (std::size_t i = 0; i < frame.samples.size() / 2 && at + i < out.size(); ++i) out[at + i] = frame.samples[2 * i];
        }
    };
    for (std::size_t at = 0; at + kBlock <= mic.size(); at += kBlock) {
        const auto pts = static_cast<std::int64_t>(at / 48);
        canceller.render(pts, stereo(far.data() + at, kBlock));
        place(canceller.ready());
        canceller.capture(pts, stereo(mic.data() + at, kBlock));
        place(canceller.ready());
    }
    canceller.drain();
    place(canceller.ready());
    return out;
}

double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to && i < s.size(); ++i) sum += double{s[i]} * s[i];
    return sum;
}

double loudest_window(const std::vector<float>& s) {
    double loudest = 0;
    for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow) loudest = std::max(loudest, energy(s, at, at + kWindow));
    return loudest;
}

std::size_t at_seconds(double s) { return static_cast<std::size_t>(s * kRate); }

double db(double ratio) { return 10 * std::log10(std::max(ratio, 1e-30)); }

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Scene {
    std::vector<float> far, user, echo, mic;
};

struct Figures {
    double voice_median = NAN, voice_worst = NAN, erle_after = NAN, erle_before = NAN, alone = NAN, seconds = 0;
};

// Half-second windows of [from, to) in which `signal` is within `range_db` of its loudest window.
std::vector<std::size_t> active_windows(const std::vector<float>& signal, double from, double to, double range_db) {
    const double floor = loudest_window(signal) * std::pow(10.0, -range_db / 10);
    std::vector<std::size_t> windows;
    for (std::size_t at = at_seconds(from); at + kWindow <= at_seconds(to); at += kWindow) {
        if (energy(signal, at, at + kWindow) >= floor) windows.push_back(at);
    }
    return windows;
}

std::vector<double> erle_windows(const Scene& scene, const std::vector<float>& out, double from, double to) {
    std::vector<double> erle;
    for (std::size_t at : active_windows(scene.echo, from, to, 30)) {
        erle.push_back(db(energy(scene.mic, at, at + kWindow) / energy(out, at, at + kWindow)));
    }
    return erle;
}

std::optional<Figures> measure(const ModuleSettings& settings, const Scene& scene) {
    Figures figures;
    const auto started = std::chrono::steady_clock::now();
    const auto out = cancel(settings, scene.far, scene.mic);
    if (!out) return std::nullopt;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::vector<double> gains;
    const auto far_active = active_windows(scene.echo, kTalkFrom, kTalkTo, 20);
    for (std::size_t at : active_windows(scene.user, kTalkFrom, kTalkTo, 20)) {
        if (!std::binary_search(far_active.begin(), far_active.end(), at)) continue;
        gains.push_back(db(energy(*out, at, at + kWindow) / energy(scene.user, at, at + kWindow)));
    }
    if (!gains.empty()) {
        figures.voice_median = median(gains);
        figures.voice_worst = *std::min_element(gains.begin(), gains.end());
    }
    figures.erle_after = median(erle_windows(scene, *out, kTalkTo + 1, kLength));
    figures.erle_before = median(erle_windows(scene, *out, 5, kTalkFrom));

    // The user alone, nothing playing.
    const std::vector<float> silence(scene.user.size(), 0.0f);
    std::vector<float> alone_in(scene.user.begin() + static_cast<std::ptrdiff_t>(at_seconds(kTalkFrom)),
                                scene.user.begin() + static_cast<std::ptrdiff_t>(at_seconds(kTalkTo)));
    const auto alone_out = cancel(settings, silence, alone_in);
    if (!alone_out) return std::nullopt;
    figures.alone = db(energy(*alone_out, at_seconds(1), alone_in.size()) / energy(alone_in, at_seconds(1), alone_in.size()));
    return figures;
}

struct Candidate {
    std::string_view name;
    ModuleSettings settings;
    bool in_short_list;
};

std::vector<Candidate> candidates() {
    auto with = [](ModuleSettings s, auto change) {
        change(s);
        return s;
    };
    const ModuleSettings chosen{};
    // What a recording used before double talk was measured.
    const auto before = with(chosen, [](ModuleSettings& s) {
        s.echo_suppression = EchoSuppression::moderate;
        s.reported_delay_ms = kPairingDelayMs;
    });
    const auto low_echo = with(before, [](ModuleSettings& s) { s.echo_suppression = EchoSuppression::low; });
    const auto separate = with(low_echo, [](ModuleSettings& s) { s.noise_placement = NoisePlacement::after_echo_canceller; });
    auto reported = [&](const ModuleSettings& base, int ms) {
        return with(base, [ms](ModuleSettings& s) { s.reported_delay_ms = ms; });
    };
    return {
        {"echo moderate, noise moderate, reported 100 ms (before)", before, true},
        {"echo high, noise moderate, reported 100 ms", with(before, [](ModuleSettings& s) { s.echo_suppression = EchoSuppression::high; }), false},
        {"echo low, noise moderate, reported 100 ms", low_echo, true},
        {"echo low, noise low, reported 100 ms", with(low_echo, [](ModuleSettings& s) { s.noise_level = NoiseLevel::low; }), true},
        {"echo low, noise high, reported 100 ms", with(low_echo, [](ModuleSettings& s) { s.noise_level = NoiseLevel::high; }), false},
        {"echo low, noise moderate on its own after the canceller, reported 100 ms", separate, true},
        {"echo low, noise high on its own after the canceller, reported 100 ms",
         with(separate, [](ModuleSettings& s) { s.noise_level = NoiseLevel::high; }), false},
        {"echo low, noise moderate, reported 0 ms", reported(low_echo, 0), false},
        {"echo low, noise moderate, reported 150 ms", reported(low_echo, 150), false},
        {"echo low, noise moderate, reported 170 ms", reported(low_echo, 170), false},
        {"echo low, noise moderate, reported 250 ms", reported(low_echo, 250), false},
        {"echo moderate, noise moderate, reported 200 ms", reported(before, 200), true},
        {"echo low, noise moderate on its own after the canceller, reported 200 ms", reported(separate, 200), false},
        {"echo low, noise moderate, no delay estimation, reported 170 ms (the true delay at 70 ms)",
         with(reported(low_echo, 170), [](ModuleSettings& s) { s.delay_agnostic = false; }), false},
        {"echo low, noise moderate, reported 200 ms (chosen)", chosen, true},
    };
}

std::string figure(double value) { return std::isnan(value) ? "-" : fmt::format("{:.1f}", value); }

int usage(std::string_view problem) {
    std::fprintf(stderr, "double_talk_bench: %.*s\nusage: double_talk_bench --far FILE --near FILE [--all] [--echo-delay-ms N]\n",
                 static_cast<int>(problem.size()), problem.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string far_path, near_path;
    bool all = false;
    std::size_t echo_delay_ms = 70;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--all") {
            all = true;
        } else if (flag == "--echo-delay-ms" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), echo_delay_ms);
            if (error != std::errc{} || end != value.data() + value.size() || echo_delay_ms > 1'000) {
                return usage("--echo-delay-ms must be a number of milliseconds up to 1000");
            }
        } else if ((flag == "--far" || flag == "--near") && i + 1 < argc) {
            (flag == "--far" ? far_path : near_path) = argv[++i];
        } else {
            return usage(fmt::format("unknown option {}", flag));
        }
    }
    if (far_path.empty() || near_path.empty()) return usage("--far and --near are required");
    const auto far_voice = read_f32(far_path);
    const auto near_voice = read_f32(near_path);
    if (!far_voice || !near_voice) return usage("could not read the voices (f32le mono 48 kHz)");

    Scene scene;
    scene.far = looped(*far_voice, at_seconds(kLength));
    scene.user.assign(scene.far.size(), 0.0f);
    const auto talk = looped(*near_voice, at_seconds(kTalkTo - kTalkFrom));
    std::copy(talk.begin(), talk.end(), scene.user.begin() + static_cast<std::ptrdiff_t>(at_seconds(kTalkFrom)));
    scene.echo = echo_of(scene.far, echo_delay_ms);
    scene.mic.resize(scene.far.size());
    for (std::size_t i = 0; i < scene.mic.size(); ++i) scene.mic[i] = scene.echo[i] + scene.user[i];

    fmt::print("| module setting | user's voice while both talk, median / worst (dB) | echo reduction, far end only, "
               "after / before (dB) | user alone (dB) | seconds for 40 s |\n|---|---|---|---|---|\n");
    for (const auto& candidate : candidates()) {
        if (!all && !candidate.in_short_list) continue;
        const auto figures = measure(candidate.settings, scene);
        if (!figures) {
            fmt::print("| {} | could not be set up | | | |\n", candidate.name);
            continue;
        }
        fmt::print("| {} | {} / {} | {} / {} | {} | {:.2f} |\n", candidate.name, figure(figures->voice_median),
                   figure(figures->voice_worst), figure(figures->erle_after), figure(figures->erle_before),
                   figure(figures->alone), figures->seconds);
        std::fflush(stdout);
    }
    return 0;
}
