#include "recorder/media_pipeline.hpp"

#include "media/media_files.hpp"
#include "testing/child_process.hpp"
#include "recorder/pipeline_support.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace tandrel::recorder::pipeline {
namespace {

namespace t = tandrel::testing;

// Seconds into the file of the first bright frame: the frames' times as ffprobe reads them from the
// container, their pixels as ffmpeg decodes them.
std::optional<double> first_bright_frame(const std::filesystem::path& file, const std::filesystem::path& raw,
                                         std::size_t frame_bytes) {
    const auto probed = t::run_child({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                     "frame=pts_time", "-of", "csv=p=0", file.string()});
    const auto decoded = t::run_child({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-map", "0:v", "-vsync",
                                      "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", raw.string()});
    if (probed.exit_code != 0 || decoded.exit_code != 0) return std::nullopt;
    std::vector<double> times;
    std::istringstream lines(probed.out);
    for (std::string text; std::getline(lines, text);) {
        if (!text.empty()) times.push_back(std::stod(text));
    }
    const auto pixels = t::read_values<std::uint8_t>(raw);
    for (std::size_t frame = 0; frame < times.size() && (frame + 1) * frame_bytes <= pixels.size(); ++frame) {
        if (pixels[frame * frame_bytes + frame_bytes / 2] > 128) return times[frame];
    }
    return std::nullopt;
}

// Seconds into the file of the first loud audio sample, as ffmpeg decodes it.
std::optional<double> first_click(const std::filesystem::path& file, const std::filesystem::path& raw) {
    const auto start = t::run_child({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                    "stream=start_time", "-of", "csv=p=0", file.string()});
    const auto decoded = t::run_child({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-map", "0:a", "-ac", "1",
                                      "-f", "f32le", raw.string()});
    if (start.exit_code != 0 || decoded.exit_code != 0) return std::nullopt;
    const auto samples = t::read_values<float>(raw);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.3f) return std::stod(start.out) + static_cast<double>(i) / 48'000.0;
    }
    return std::nullopt;
}

// A pipeline writing `path` whose canceller hands the microphone on unchanged, so that what is decoded is
// what was captured.
Result<MediaPipeline::Created> pass_through_pipeline(const std::filesystem::path& path, bool audio_only) {
    auto [progress_tx, progress_rx] = runtime::watch(records::FileProgress{});
    PipelineParts parts;
    parts.echo_canceller = t::pass_through_canceller;
    return MediaPipeline::create(path, std::move(progress_tx), audio_only, std::nullopt, nullptr, std::move(parts));
}

TEST(AvSync, AFrameAndAClickStampedTogetherComeOutTogether) {
    if (!t::on_path("ffmpeg") || !t::on_path("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    t::TempDir dir;
    const auto path = dir / "recording.webm";
    auto created = pass_through_pipeline(path, false);
    ASSERT_TRUE(created) << created.error().message;
    auto& pipeline = *created->pipeline;

    // Capture's clock starts anywhere; the white frame and the click share one stamp.
    constexpr std::int64_t kStart = 73'000;
    constexpr std::int64_t kMark = kStart + 2'550;
    for (std::int64_t at = kStart; at < kStart + 4'000; at += 10) {
        // Faster than real time the encoder would fall behind and frames would be dropped: wait for it.
        ASSERT_TRUE(runtime::wait_until([&] { return pipeline.video_frames_waiting() < kMaxVideoInFlight; }));
        if ((at - kStart) % 50 == 0) pipeline.video(t::solid_frame(160, 120, at == kMark ? 235 : 16), at);
        auto call = t::stereo(10, 0.0f);
        if (at == kMark) std::fill(call.begin(), call.begin() + 96, 0.9f);  // a 1 ms click
        pipeline.audio(records::AudioSource::App, at, std::move(call));
        pipeline.audio(records::AudioSource::Mic, at, t::stereo(10, 0.0f));
    }
    ASSERT_TRUE(pipeline.finish());
    ASSERT_EQ(pipeline.dropped_video_frames(), 0u);

    const auto frame = first_bright_frame(path, dir / "video.gray", 160 * 120);
    const auto click = first_click(path, dir / "audio.f32");
    ASSERT_TRUE(frame) << "no bright frame decoded";
    ASSERT_TRUE(click) << "no click decoded";
    EXPECT_NEAR(*frame, 2.550, 0.001) << "the first frame is time 0";
    EXPECT_NEAR(*click, *frame, 0.025) << "frame at " << *frame << " s, click at " << *click << " s";
}

// The microphone goes on without a break while the call's audio stops and comes back (or starts late): the
// echo canceller holds the microphone while the far end is silent, and none of what it held may be lost
// when the far end's audio reaches the file again first.
TEST(MicrophoneContinuity, TheDecodedMicrophoneHasNoHoleWhenTheCallsAudioReturnsFirst) {
    if (!t::on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    struct Case {
        const char* name;
        // Where the call's audio plays, in ms from the start; the microphone plays from `microphone` to 4 s.
        std::vector<std::pair<std::int64_t, std::int64_t>> call;
        std::int64_t microphone = 0;
    };
    const std::vector<Case> cases{
        {"the call's audio pauses for 2 s and comes back", {{100, 1'000}, {3'000, 4'000}}},
        {"the call's audio starts 500 ms after the microphone", {{500, 4'000}}},
        {"the call's audio starts 3 s after the microphone", {{3'000, 4'000}}},
        {"the call's audio and the microphone start together", {{0, 4'000}}},
        {"the call's audio starts 20 ms after the microphone", {{20, 4'000}}},
        {"the microphone starts 500 ms after the call's audio", {{0, 4'000}}, 500},
    };
    constexpr std::int64_t kStart = 40'000;
    constexpr std::int64_t kLength = 4'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t::TempDir dir;
        const auto path = dir / "recording.webm";
        auto created = pass_through_pipeline(path, true);
        ASSERT_TRUE(created) << created.error().message;
        auto& pipeline = *created->pipeline;

        // A steady 1 kHz tone from the microphone, silence from the call: the decoded file is the microphone.
        // Both sources' blocks arrive in the same 10 ms steps, the call's first.
        std::int64_t sample = 0;
        for (std::int64_t at = 0; at < kLength; at += 10) {
            const bool call_plays = std::any_of(c.call.begin(), c.call.end(),
                                                [&](const auto& span) { return span.first <= at && at < span.second; });
            if (call_plays) pipeline.audio(records::AudioSource::App, kStart + at, t::stereo(10, 0.0f));
            if (at < c.microphone) continue;
            std::vector<float> tone(480 * 2);
            for (std::size_t i = 0; i < 480; ++i, ++sample) {
                tone[2 * i] = tone[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1'000.0 * static_cast<double>(sample) / 48'000.0));
            }
            pipeline.audio(records::AudioSource::Mic, kStart + at, std::move(tone));
        }
        ASSERT_TRUE(pipeline.finish());

        const auto raw = dir / "audio.f32";
        const auto decoded = t::run_child({"ffmpeg", "-v", "error", "-y", "-i", path.string(), "-map", "0:a", "-ac", "1",
                                          "-f", "f32le", raw.string()});
        ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
        const auto samples = t::read_values<float>(raw);
        // The file begins at the first block of either source, both stamped at the start; its last tenth of a
        // second may still wait for the lagging source when the recording ends.
        const std::size_t wanted = static_cast<std::size_t>(kLength - 100) * 48;
        EXPECT_GE(samples.size(), wanted) << "the file holds " << samples.size() / 48 << " ms";
        const std::size_t last = std::min(samples.size(), wanted);
        std::vector<std::size_t> quiet;
        for (std::size_t window = static_cast<std::size_t>(c.microphone + 10) * 48; window + 480 <= last; window += 480) {
            double energy = 0;
            for (std::size_t i = window; i < window + 480; ++i) energy += double{samples[i]} * samples[i];
            if (std::sqrt(energy / 480) < 0.2) quiet.push_back(window / 48);
        }
        EXPECT_TRUE(quiet.empty()) << quiet.size() << " quiet 10 ms windows, the first at " << quiet.front() << " ms";
    }
}

}  // namespace
}  // namespace tandrel::recorder::pipeline
