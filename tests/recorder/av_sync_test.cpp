#include "recorder/media_pipeline.hpp"

#include "media/media_files.hpp"
#include "testing/child_process.hpp"
#include "recorder/pipeline_support.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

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

TEST(AvSync, AFrameAndAClickStampedTogetherComeOutTogether) {
    if (!t::on_path("ffmpeg") || !t::on_path("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    t::TempDir dir;
    const auto path = dir / "recording.webm";
    auto [progress_tx, progress_rx] = runtime::watch(records::FileProgress{});
    PipelineParts parts;
    parts.echo_canceller = t::pass_through_canceller;
    auto created = MediaPipeline::create(path, std::move(progress_tx), false, std::nullopt, nullptr, std::move(parts));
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

}  // namespace
}  // namespace tandrel::recorder::pipeline
