/*
 * Parses the command line, opens the raw inputs and plays them into a MediaPipeline, then prints
 * one JSON line of timings and counts. A single loop steps a media clock by one audio block; on
 * each pass the video frames that have come due go in before the audio. The forwarded microphone
 * comes back through a callback, which writes it to its own file if one was asked for. A failure
 * can come from creating the pipeline, from finishing it or from the events read afterwards, and
 * it ends the run with status 1 instead of the JSON line.
 */
#include "pipeline_feed.hpp"
#include "usage.hpp"

#include "recorder/media_pipeline.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

namespace tandrel::bench {
namespace {

using records::AudioSource;
using recorder::pipeline::MediaPipeline;

// Zero for width, height or fps means the option was not given; the three are required only
// together with a video.
struct Options {
    std::optional<std::string> video, app, mic, mic_out;
    std::string out;
    std::uint32_t width = 0, height = 0, fps = 0, block_ms = 10;
    bool paced = false;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The highest value the process has reached so far, so it never falls between two calls. Linux
// gives it in KiB.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The whole text must be a number that fits 32 bits: "12x", "-1" and an empty text fail. On false
// the value may already have changed ("12x" leaves 12), so it must not be used.
bool parse_number(std::string_view text, std::uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}


// Reads one block of stereo floats; false once the file has no whole block left.
bool read_block(std::FILE* file, std::vector<float>& block) {
    return file != nullptr && std::fread(block.data(), sizeof(float), block.size(), file) == block.size();
}

}  // namespace

int run_pipeline(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--pipeline") continue;
        if (flag == "--paced") {
            options.paced = true;
            continue;
        }
        if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", flag));
        const std::string_view value = argv[++i];
        if (flag == "--video") options.video = std::string(value);
        else if (flag == "--app") options.app = std::string(value);
        else if (flag == "--mic") options.mic = std::string(value);
        else if (flag == "--mic-out") options.mic_out = std::string(value);
        else if (flag == "--out") options.out = std::string(value);
        else if (flag == "--size") {
            // Splits at the first x: "640x480" gives 640 and 480, while "640x480x2" fails because
            // "480x2" is not a number to its end.
            const auto x = value.find('x');
            if (x == std::string_view::npos || !parse_number(value.substr(0, x), options.width) ||
                !parse_number(value.substr(x + 1), options.height)) {
                return usage_error("--size must be WxH");
            }
        } else if (flag == "--fps") {
            if (!parse_number(value, options.fps) || options.fps == 0) return usage_error("--fps must be a positive number");
        } else if (flag == "--block-ms") {
            if (!parse_number(value, options.block_ms) || options.block_ms == 0) {
                return usage_error("--block-ms must be a positive number");
            }
        } else {
            return usage_error(fmt::format("unknown option {}", flag));
        }
    }
    if (options.out.empty()) return usage_error("--out is required");
    if (!options.video && !options.app && !options.mic) return usage_error("nothing to encode: give --video, --app or --mic");
    if (options.video && (options.width == 0 || options.height == 0 || options.fps == 0)) {
        return usage_error("--video needs --size WxH and --fps N");
    }

    auto open = [](const std::optional<std::string>& path, const char* mode) -> File {
        return path ? File(std::fopen(path->c_str(), mode)) : File();
    };
    File video = open(options.video, "rb"), app = open(options.app, "rb"), mic = open(options.mic, "rb");
    File mic_out = open(options.mic_out, "wb");
    // An empty handle stands for both an option not given and a failed open, so only a path
    // without a handle is an error.
    for (const auto& [path, file] : {std::pair{&options.video, video.get()}, std::pair{&options.app, app.get()},
                                     std::pair{&options.mic, mic.get()}, std::pair{&options.mic_out, mic_out.get()}}) {
        if (*path && file == nullptr) return usage_error(fmt::format("could not open {}", **path));
    }

    recorder::pipeline::PipelineParts parts;
    // The callback below holds this by reference and the output file as a bare pointer. Both are
    // declared before the pipeline and so are destroyed after it.
    std::optional<std::int64_t> mic_origin;
    if (mic_out) {
        // Placed by time, so a gap the canceller left stays a gap of silence in the output.
        parts.on_forward = [&, out = mic_out.get()](records::AudioSource source, std::int64_t pts, std::span<const float> s) {
            if (source != records::AudioSource::Mic) return;
            if (!mic_origin) mic_origin = pts;
            // A millisecond is 96 floats (48 samples for each of two channels), so a block 20 ms
            // after the first forwarded one starts at byte 20 * 96 * 4 = 7,680.
            std::fseek(out, static_cast<long>((pts - *mic_origin) * 96 * sizeof(float)), SEEK_SET);
            std::fwrite(s.data(), sizeof(float), s.size(), out);
        };
    }
    auto [progress_tx, progress_rx] = runtime::watch(records::FileProgress{});
    auto created = MediaPipeline::create(options.out, std::move(progress_tx), !options.video, std::nullopt, nullptr,
                                         std::move(parts));
    if (!created) {
        std::fprintf(stderr, "encode_file: %s\n", created.error().message.c_str());
        return 1;
    }
    auto& pipeline = *created->pipeline;

    records::I420Frame frame;
    frame.width = options.width;
    frame.height = options.height;
    const std::size_t chroma = std::size_t{media::nv12::chroma_extent(options.width)} * media::nv12::chroma_extent(options.height);
    // A block of 10 ms holds 960 floats, both channels together.
    std::vector<float> app_block(std::size_t{options.block_ms} * 96), mic_block(app_block.size());

    // Capture's clock does not start at zero.
    constexpr std::int64_t kClockStart = 1'000'000;
    // Both clocks start once the pipeline exists, which keeps its setup out of the figures.
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    std::uint64_t frames = 0, blocks = 0;
    bool video_left = static_cast<bool>(video), app_left = static_cast<bool>(app), mic_left = static_cast<bool>(mic);
    for (std::int64_t t = 0; video_left || app_left || mic_left; t += options.block_ms) {
        // Waiting for a point counted from the start, not for a fixed span, keeps one slow pass
        // from pushing back all later ones.
        if (options.paced) std::this_thread::sleep_until(wall_start + std::chrono::milliseconds(t));
        // At 30 fps with 10 ms blocks, frame 1 is due at 33 ms, so it goes in on the pass where t
        // is 40 but keeps its stamp of 33. Blocks longer than a frame send several frames in one
        // pass.
        while (video_left && static_cast<std::int64_t>(frames * 1'000 / std::max(options.fps, 1u)) <= t) {
            frame.y.resize(std::size_t{options.width} * options.height);
            frame.u.resize(chroma);
            frame.v.resize(chroma);
            // A frame cut short by the end of the file is not sent, and video stops while audio
            // may go on.
            if (std::fread(frame.y.data(), 1, frame.y.size(), video.get()) != frame.y.size() ||
                std::fread(frame.u.data(), 1, chroma, video.get()) != chroma ||
                std::fread(frame.v.data(), 1, chroma, video.get()) != chroma) {
                video_left = false;
                break;
            }
            const auto pts = kClockStart + static_cast<std::int64_t>(frames * 1'000 / options.fps);
            // Unpaced, the feed runs as fast as the encoder takes frames, so that the run measures
            // throughput; paced, it never waits, like capture, and the drops show whether it kept up.
            while (!options.paced && pipeline.video_frames_waiting() >= recorder::pipeline::kMaxVideoInFlight) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            pipeline.video(frame, pts);
            ++frames;
        }
        // The flag is tested first and then takes the read's result, so an input that has run out
        // is not read again and does not hold up the other.
        if (app_left && (app_left = read_block(app.get(), app_block))) pipeline.audio(records::AudioSource::App, kClockStart + t, app_block);
        if (mic_left && (mic_left = read_block(mic.get(), mic_block))) pipeline.audio(records::AudioSource::Mic, kClockStart + t, mic_block);
        // Counts time, not reads: call audio and microphone in the same pass add one block between
        // them.
        if (app_left || mic_left) ++blocks;
    }
    // Finishing lies inside the timed span, so the work it does counts towards the speed.
    auto finished = pipeline.finish();
    const double cpu = cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!finished) {
        std::fprintf(stderr, "encode_file: %s\n", finished.error().message.c_str());
        return 1;
    }
    // A failure may show up only as an event, so the queue is emptied even when finishing
    // succeeded.
    while (auto event = created->events.try_recv()) {
        if (auto* failure = std::get_if<recorder::pipeline::event::Failed>(&*event)) {
            std::fprintf(stderr, "encode_file: %s\n", failure->message.c_str());
            return 1;
        }
    }
    // The longer of the two lengths: 300 frames at 30 fps make 10 s, 990 blocks of 10 ms make 9.9
    // s, so 10 s is reported. Without an fps the video counts as zero.
    const double media_seconds =
        std::max(options.fps ? static_cast<double>(frames) / options.fps : 0.0, static_cast<double>(blocks * options.block_ms) / 1'000);
    // The frame count covers every frame handed over, including those the pipeline dropped.
    fmt::print(
        "{{\"media_seconds\":{:.3f},\"wall_seconds\":{:.3f},\"cpu_seconds\":{:.3f},\"realtime_factor\":{:.3f},"
        "\"video_frames\":{},\"dropped_video_frames\":{},\"bytes\":{},\"peak_rss_kib\":{}}}\n",
        media_seconds, wall, cpu, wall > 0 ? media_seconds / wall : 0.0, frames, pipeline.dropped_video_frames(),
        progress_rx.get().bytes, peak_rss_kib());
    return 0;
}

}  // namespace tandrel::bench
