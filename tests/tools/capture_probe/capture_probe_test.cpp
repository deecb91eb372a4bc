// Runs the built capture_probe as a person would, on the sample scenario where the call window (41)
// closes after 4 s and the main window (42) is left, and reads back what it wrote with our own readers
// and with sox.

#include "testing/child_process.hpp"
#include "probe_files.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::testing {
namespace {

constexpr double probe_seconds = 10;
constexpr std::uint32_t call_window = 41;
constexpr std::uint32_t main_window = 42;

// Where the sample scenario puts its tones: the call helper (pid 701) plays 440 Hz at 0.3, the microphone
// hears 1000 Hz at 0.2.
struct ToneFile {
    const char* name;
    double frequency;
    double amplitude;
};
constexpr ToneFile scenario_tones[] = {{"app.wav", 440, 0.3}, {"mic.wav", 1000, 0.2}};

ChildRun run_probe(const std::string& target, double seconds, const std::filesystem::path& out) {
    return run_child({TANDREL_CAPTURE_PROBE, "--target", target, "--seconds", fmt::format("{}", seconds),
                      "--scenario", TANDREL_PROBE_SCENARIO, "--out", out.string()});
}

std::string sox_info(const std::string& flag, const std::filesystem::path& file) {
    auto run = run_child({"sox", "--i", flag, file.string()});
    if (run.exit_code != 0) return "sox failed: " + run.err;
    while (!run.out.empty() && std::isspace(static_cast<unsigned char>(run.out.back()))) run.out.pop_back();
    return run.out;
}

// What sox makes of a WAV: 48 kHz stereo, as long as the run.
void expect_sox_reads(const std::filesystem::path& file, double seconds) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(sox_info("-r", file), "48000");
    EXPECT_EQ(sox_info("-c", file), "2");
    EXPECT_EQ(sox_info("-b", file), "16");
    const auto duration = sox_info("-D", file);
    char* end = nullptr;
    const double reported = std::strtod(duration.c_str(), &end);
    ASSERT_NE(end, duration.c_str()) << duration;
    EXPECT_NEAR(reported, seconds, 0.02);
}

// Every whole second of both channels carries the scenario's tone and nothing else, and every 100 ms
// of the first channel carries it at the scenario's level: no gap, no glitch, no other source mixed in.
void expect_tone(const std::filesystem::path& file, const ToneFile& tone, double seconds) {
    SCOPED_TRACE(tone.name);
    auto wav = read_pcm16_wav(file);
    ASSERT_TRUE(wav) << wav.error().message;
    ASSERT_EQ(wav->sample_rate, 48'000u);
    ASSERT_EQ(wav->channels.size(), 2u);
    const std::size_t rate = wav->sample_rate;
    const auto& left = wav->channels[0];
    ASSERT_GE(left.size() + rate / 100, static_cast<std::size_t>(seconds * rate)) << "the file is short";

    for (std::size_t channel = 0; channel < 2; ++channel) {
        const auto& samples = wav->channels[channel];
        for (std::size_t second = 0; (second + 1) * rate <= samples.size(); ++second) {
            const std::span<const float> stretch(samples.data() + second * rate, rate);
            const double frequency = crossing_frequency(stretch, static_cast<double>(rate));
            const double share = tone_share(stretch, static_cast<double>(rate), tone.frequency);
            if (std::fabs(frequency - tone.frequency) > 2.0 || share < 0.95) {
                ADD_FAILURE() << "channel " << channel << ", second " << second << ": " << frequency << " Hz with "
                              << share << " of the energy at " << tone.frequency << " Hz";
                break;
            }
        }
    }
    const std::size_t block = rate / 10;
    const double expected_rms = tone.amplitude / std::sqrt(2.0);
    int reported = 0;
    for (std::size_t at = 0; at + block <= left.size(); at += block) {
        const double level = rms(std::span<const float>(left.data() + at, block));
        if (std::fabs(level - expected_rms) > 0.1 * expected_rms && reported++ < 5) {
            ADD_FAILURE() << "level " << level << " instead of " << expected_rms << " at "
                          << static_cast<double>(at) / static_cast<double>(rate) << " s";
        }
    }
}

struct Segment {
    std::uint32_t source;
    std::size_t first_frame;
    std::size_t frames;
};

TEST(CaptureProbeWindow, FollowsTheCallWindowToTheMainWindowAndKeepsBothTones) {
    TempDir dir;
    const auto run = run_probe("window", probe_seconds, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    std::vector<CellMarks> marks;
    std::vector<std::size_t> unreadable;
    auto scan = scan_y4m(dir / "video.y4m", [&](const Y4mHeader& header, std::span<const std::uint8_t> luma) {
        if (auto m = decode_cells(luma, header.width, header.height)) {
            marks.push_back(*m);
        } else {
            unreadable.push_back(marks.size() + unreadable.size());
        }
    });
    ASSERT_TRUE(scan) << scan.error().message;
    const auto& header = scan->header;
    EXPECT_EQ(header.width, 1280u);
    EXPECT_EQ(header.height, 720u);
    ASSERT_EQ(header.rate_numerator, 20u);
    ASSERT_EQ(header.rate_denominator, 1u);
    ASSERT_TRUE(unreadable.empty()) << unreadable.size() << " frames without readable cells, the first is frame "
                                    << unreadable.front();

    // At most 20 frames a second, counting the frames at both ends of the run; with that cap the i-th
    // frame cannot lie before i / 20 s, which is what lets a frame's place stand for its time below.
    const auto cap = static_cast<std::size_t>(probe_seconds * 20) + 1;
    EXPECT_LE(marks.size(), cap);
    // The switch may leave a gap, but not a long one.
    EXPECT_GE(marks.size(), cap - 3 * 20);

    std::vector<Segment> segments;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (segments.empty() || segments.back().source != marks[i].source) segments.push_back({marks[i].source, i, 0});
        ++segments.back().frames;
        if (i > 0) {
            EXPECT_GT(marks[i].counter, marks[i - 1].counter) << "frame " << i;
        }
    }
    ASSERT_EQ(segments.size(), 2u) << "the picture changed source " << segments.size() - 1 << " times";
    EXPECT_EQ(segments[0].source, call_window);
    EXPECT_EQ(segments[1].source, main_window);
    // Nothing happens before the call window closes at 4 s: all of those frames are there and show it.
    EXPECT_GE(segments[0].frames, 4u * 20);
    // Three seconds after it closed the main window is recorded, to the end.
    EXPECT_LE(segments[1].first_frame, 7u * 20);

    for (const auto& tone : scenario_tones) {
        expect_tone(dir / tone.name, tone, probe_seconds);
    }
    if (!on_path("sox")) GTEST_SKIP() << "sox is not installed: the files were not checked with it";
    for (const auto& tone : scenario_tones) expect_sox_reads(dir / tone.name, probe_seconds);
}

TEST(CaptureProbeAudio, AudioTargetsWriteBothSoundsAndNoVideo) {
    const bool have_sox = on_path("sox");
    for (const char* target : {"audio", "call-audio"}) {
        SCOPED_TRACE(target);
        TempDir dir;
        const auto run = run_probe(target, 3, dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "video.y4m"));
        for (const auto& tone : scenario_tones) {
            expect_tone(dir / tone.name, tone, 3);
            if (have_sox) expect_sox_reads(dir / tone.name, 3);
        }
    }
}

TEST(CaptureProbeRefusal, BadOptionsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // after the program; "--out DIR" follows unless `no_out`
        int exit_code;
        const char* says;
        bool no_out = false;
    };
    const std::string scenario = TANDREL_PROBE_SCENARIO;
    const std::vector<Case> cases{
        {"unknown target", {"--target", "movie", "--seconds", "1", "--scenario", scenario}, 2, "usage: capture_probe"},
        {"no seconds", {"--target", "screen", "--scenario", scenario}, 2, "usage: capture_probe"},
        {"zero seconds", {"--target", "screen", "--seconds", "0", "--scenario", scenario}, 2, "usage: capture_probe"},
        {"seconds not a number", {"--target", "screen", "--seconds", "ten", "--scenario", scenario}, 2,
         "usage: capture_probe"},
        {"unknown option", {"--target", "screen", "--seconds", "1", "--fps", "60", "--scenario", scenario}, 2,
         "unknown option --fps"},
        {"option without value", {"--target", "screen", "--seconds", "1", "--scenario", scenario, "--out"}, 2,
         "usage: capture_probe", true},
        {"missing scenario", {"--target", "screen", "--seconds", "1", "--scenario", "/nonexistent/scenario.json"}, 1,
         "capture_probe: "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto out = dir / "out";
        std::vector<std::string> argv{TANDREL_CAPTURE_PROBE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        if (!c.no_out) {
            argv.push_back("--out");
            argv.push_back(out.string());
        }
        const auto run = run_child(argv);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << "\n" << run.err;
        EXPECT_FALSE(std::filesystem::exists(out / "app.wav")) << c.name;
    }
}

}  // namespace
}  // namespace tandrel::testing
