// The echo canceller under double talk, for each module setting worth comparing, through the recording's
// media pipeline as `encode_file --pipeline --mic-out` drives it.
//
// The far side speaks for 40 s; its voice reaches the microphone through a synthetic echo path (70 ms of
// travel, then a decaying tail of reflections, the whole path 8 dB down). The user speaks from 10 s to
// 25 s, over the far side. Call audio and microphone enter the pipeline in 10 ms blocks on one clock, as
// capture hands them over; the microphone is taken as the pipeline forwards it. Reported, per setting:
// - the user's voice gain while both talk (median and worst half-second window);
// - the echo reduction where only the far side speaks, after the double talk (median of the windows from
//   26 s on) and before it (5 s to 10 s, how far the canceller had come);
// - the user's voice alone (no far end at all), its change over 1 s to 15 s.

#include "media/double_talk.hpp"
#include "media/echo_canceller.hpp"
#include "recorder/media_pipeline.hpp"
#include "records/audio_source.hpp"
#include "records/file_progress.hpp"
#include "runtime/watch.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace tandrel::media::echo;
using tandrel::records::AudioSource;
using tandrel::recorder::pipeline::MediaPipeline;
namespace testing = tandrel::testing;

constexpr double kLength = 40, kTalkFrom = 10, kTalkTo = 25;
constexpr std::int64_t kBlockMs = 10;
// Capture's clock does not start at zero.
constexpr std::int64_t kClockStart = 1'000'000;

struct Candidate {
    std::string name;
    ModuleSettings settings;
    // How far after a microphone frame the far end paired with it lies. The canceller pairs 100 ms ahead;
    // a shorter pairing is tried by handing the pipeline the call audio that much later.
    int pairing_ms = kPairingDelayMs;
    bool in_short_list = false;
};

// The microphone as the pipeline forwards it, placed by the blocks' times; none when the pipeline failed.
std::optional<std::vector<float>> through_pipeline(const Candidate& candidate, const std::vector<float>* far,
                                                   const std::vector<float>& mic) {
    tandrel::recorder::pipeline::PipelineParts parts;
    parts.echo_canceller = [settings = candidate.settings]() -> tandrel::Result<EchoCanceller> {
        auto module = create_webrtc_processor(settings);
        if (!module) return std::move(module).error();
        return EchoCanceller(std::move(*module));
    };
    std::vector<float> out(mic.size(), 0.0f);
    parts.on_forward = [&out](AudioSource source, std::int64_t pts, std::span<const float> samples) {
        if (source != AudioSource::Mic || pts < kClockStart) return;
        const auto at = static_cast<std::size_t>(pts - kClockStart) * 48;
        for (std::size_t i = 0; i < samples.size() / 2 && at + i < out.size(); ++i) out[at + i] = samples[2 * i];
    };
    testing::TempDir dir;
    auto [progress_tx, progress_rx] = tandrel::runtime::watch(tandrel::records::FileProgress{});
    auto created = MediaPipeline::create(dir / "double_talk.webm", std::move(progress_tx), true, std::nullopt, nullptr,
                                         std::move(parts));
    if (!created) {
        std::fprintf(stderr, "double_talk_bench: %s\n", created.error().message.c_str());
        return std::nullopt;
    }
    auto& pipeline = *created->pipeline;
    const std::int64_t far_late = kPairingDelayMs - candidate.pairing_ms;
    constexpr std::size_t block = kBlockMs * 48;
    for (std::size_t at = 0; at + block <= mic.size(); at += block) {
        const auto t = kClockStart + static_cast<std::int64_t>(at / 48);
        if (far) pipeline.audio(AudioSource::App, t + far_late, testing::to_stereo(far->data() + at, block));
        pipeline.audio(AudioSource::Mic, t, testing::to_stereo(mic.data() + at, block));
    }
    if (auto finished = pipeline.finish(); !finished) {
        std::fprintf(stderr, "double_talk_bench: %s\n", finished.error().message.c_str());
        return std::nullopt;
    }
    while (auto event = created->events.try_recv()) {
        if (auto* failure = std::get_if<tandrel::recorder::pipeline::event::Failed>(&*event)) {
            std::fprintf(stderr, "double_talk_bench: %s\n", failure->message.c_str());
            return std::nullopt;
        }
    }
    return out;
}

struct Figures {
    double voice_median = NAN, voice_worst = NAN, erle_after = NAN, erle_before = NAN, alone = NAN;
};

std::optional<Figures> measure(const Candidate& candidate, const testing::DoubleTalk& scene) {
    const auto out = through_pipeline(candidate, &scene.far, scene.mic);
    if (!out) return std::nullopt;
    Figures figures;
    const auto gains = testing::voice_gains(scene, *out);
    if (!gains.empty()) {
        figures.voice_median = testing::median(gains);
        figures.voice_worst = *std::min_element(gains.begin(), gains.end());
    }
    figures.erle_after = testing::median(testing::erle_windows(scene.echo, *out, kTalkTo + 1, kLength));
    figures.erle_before = testing::median(testing::erle_windows(scene.echo, *out, 5, kTalkFrom));

    // The user alone, nothing playing.
    const std::vector<float> alone_in(scene.user.begin() + static_cast<std::ptrdiff_t>(testing::sample_at(kTalkFrom)),
                                      scene.user.begin() + static_cast<std::ptrdiff_t>(testing::sample_at(kTalkTo)));
    const auto alone_out = through_pipeline(candidate, nullptr, alone_in);
    if (!alone_out) return std::nullopt;
    const auto from = testing::sample_at(1);
    figures.alone = 10 * std::log10(testing::energy(*alone_out, from, alone_in.size()) /
                                    testing::energy(alone_in, from, alone_in.size()));
    return figures;
}

std::vector<Candidate> candidates() {
    auto with = [](ModuleSettings s, auto change) {
        change(s);
        return s;
    };
    const ModuleSettings chosen{};
    // What a recording used before double talk was first measured.
    const auto before = with(chosen, [](ModuleSettings& s) {
        s.echo_suppression = EchoSuppression::moderate;
        s.reported_delay_ms = kPairingDelayMs;
    });
    const auto low_echo = with(before, [](ModuleSettings& s) { s.echo_suppression = EchoSuppression::low; });
    const auto separate = with(low_echo, [](ModuleSettings& s) { s.noise_placement = NoisePlacement::after_echo_canceller; });
    auto reported = [&](const ModuleSettings& base, int ms) {
        return with(base, [ms](ModuleSettings& s) { s.reported_delay_ms = ms; });
    };
    std::vector<Candidate> list{
        {"echo moderate, noise moderate, reported 100 ms (the first setting)", before, kPairingDelayMs, true},
        {"echo high, noise moderate, reported 100 ms", with(before, [](ModuleSettings& s) { s.echo_suppression = EchoSuppression::high; })},
        {"echo low, noise moderate, reported 100 ms", low_echo, kPairingDelayMs, true},
        {"echo low, noise low, reported 100 ms", with(low_echo, [](ModuleSettings& s) { s.noise_level = NoiseLevel::low; }), kPairingDelayMs, true},
        {"echo low, noise high, reported 100 ms", with(low_echo, [](ModuleSettings& s) { s.noise_level = NoiseLevel::high; })},
        {"echo low, noise moderate on its own after the canceller, reported 100 ms", separate, kPairingDelayMs, true},
        {"echo low, noise moderate on its own after the canceller, reported 230 ms", reported(separate, 230)},
        {"echo moderate, noise moderate, reported 230 ms", reported(before, 230), kPairingDelayMs, true},
        {"echo low, noise moderate, reported 230 ms, no extended filter",
         with(chosen, [](ModuleSettings& s) { s.extended_filter = false; })},
        {"echo low, noise moderate, reported 170 ms (the true delay), no delay estimation",
         with(reported(low_echo, 170), [](ModuleSettings& s) { s.delay_agnostic = false; })},
        {"echo low, noise moderate, reported 230 ms, no delay estimation",
         with(chosen, [](ModuleSettings& s) { s.delay_agnostic = false; })},
    };
    for (int ms : {0, 150, 170, 180, 200, 210, 220, 240, 250, 300}) {
        list.push_back({fmt::format("echo low, noise moderate, reported {} ms{}", ms, ms == 200 ? " (the previous choice)" : ""),
                        reported(low_echo, ms), kPairingDelayMs, ms == 200});
    }
    for (int ms : {0, 70, 100, 130, 170}) {
        list.push_back({fmt::format("echo low, noise moderate, far end paired at the same time, reported {} ms", ms),
                        reported(low_echo, ms), 0});
    }
    list.push_back({"echo low, noise moderate, reported 230 ms (chosen)", chosen, kPairingDelayMs, true});
    return list;
}

std::string figure(double value) { return std::isnan(value) ? "-" : fmt::format("{:.1f}", value); }

int usage(std::string_view problem) {
    std::fprintf(stderr, "double_talk_bench: %.*s\nusage: double_talk_bench [--all] [--echo-delay-ms N] [--echo-seed N]\n",
                 static_cast<int>(problem.size()), problem.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool all = false;
    int echo_delay_ms = 70;
    std::uint32_t echo_seed = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--all") {
            all = true;
        } else if (flag == "--echo-delay-ms" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), echo_delay_ms);
            if (error != std::errc{} || end != value.data() + value.size() || echo_delay_ms < 0 || echo_delay_ms > 1'000) {
                return usage("--echo-delay-ms must be a number of milliseconds up to 1000");
            }
        } else if (flag == "--echo-seed" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), echo_seed);
            if (error != std::errc{} || end != value.data() + value.size()) return usage("--echo-seed must be a number");
        } else {
            return usage(fmt::format("unknown option {}", flag));
        }
    }
    const auto scene = testing::double_talk(kLength, kTalkFrom, kTalkTo, echo_delay_ms, echo_seed);
    if (!scene) return usage("espeak-ng and ffmpeg are needed to speak the voices");

    fmt::print("| module setting | user's voice while both talk, median / worst (dB) | echo reduction, far end only, "
               "after / before (dB) | user alone (dB) |\n|---|---|---|---|\n");
    for (const auto& candidate : candidates()) {
        if (!all && !candidate.in_short_list) continue;
        const auto figures = measure(candidate, *scene);
        if (!figures) {
            fmt::print("| {} | could not be measured | | |\n", candidate.name);
            continue;
        }
        fmt::print("| {} | {} / {} | {} / {} | {} |\n", candidate.name, figure(figures->voice_median),
                   figure(figures->voice_worst), figure(figures->erle_after), figure(figures->erle_before),
                   figure(figures->alone));
        std::fflush(stdout);
    }
    return 0;
}
