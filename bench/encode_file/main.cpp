// encode_file: encodes raw media with the recording's own encoders and WebM writer.
//
//   encode_file [--video FILE --size WxH --fps N] [--audio FILE] --out FILE.webm [--chunks DIR]
//
// Video is raw I420 (planar Y, U, V per frame); audio is f32le interleaved stereo at 48,000 Hz. Prints
// one JSON line: media, wall and CPU seconds and the real-time factor (media seconds per wall second).
//
//   encode_file --pipeline [--video FILE --size WxH --fps N] [--app FILE] [--mic FILE] [--block-ms N]
//               [--paced] [--mic-out FILE] --out FILE.webm
//
// feeds the same inputs through the recording's whole pipeline instead (call audio and microphone, both
// f32le 48 kHz stereo, in blocks of --block-ms on one clock; --paced at real speed); the JSON line adds the
// dropped video frames and the peak memory, and --mic-out writes the microphone after echo cancelling.

#include "pipeline_feed.hpp"
#include "raw_media_encoder.hpp"
#include "usage.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace {

using tandrel::bench::EncodeOptions;
using tandrel::bench::usage_error;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);  // every thread, libvpx's own included
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool parse_number(std::string_view text, std::uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

bool parse_size(std::string_view text, std::uint32_t& width, std::uint32_t& height) {
    const auto x = text.find('x');
    return x != std::string_view::npos && parse_number(text.substr(0, x), width) &&
           parse_number(text.substr(x + 1), height);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            tandrel::bench::print_help(stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--pipeline") return tandrel::bench::run_pipeline(argc, argv);
    }
    EncodeOptions options;
    bool have_out = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", flag));
        const std::string_view value = argv[++i];
        if (flag == "--video") {
            options.video = std::string(value);
        } else if (flag == "--size") {
            if (!parse_size(value, options.width, options.height)) return usage_error("--size must be WxH");
        } else if (flag == "--fps") {
            if (!parse_number(value, options.fps) || options.fps == 0) return usage_error("--fps must be a positive number");
        } else if (flag == "--audio") {
            options.audio = std::string(value);
        } else if (flag == "--out") {
            options.out = std::string(value);
            have_out = true;
        } else if (flag == "--chunks") {
            options.chunks = std::string(value);
        } else {
            return usage_error(fmt::format("unknown option {}", flag));
        }
    }
    if (!have_out) return usage_error("--out is required");

    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    const auto report = tandrel::bench::encode_raw_media(options);
    const double cpu = cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!report) {
        std::fprintf(stderr, "encode_file: %s\n", report.error().message.c_str());
        return 1;
    }
    fmt::print(
        "{{\"media_seconds\":{:.3f},\"wall_seconds\":{:.3f},\"cpu_seconds\":{:.3f},\"realtime_factor\":{:.3f},"
        "\"video_frames\":{},\"audio_packets\":{},\"chunks\":{},\"bytes\":{}}}\n",
        report->media_seconds, wall, cpu, wall > 0 ? report->media_seconds / wall : 0.0, report->video_frames,
        report->audio_packets, report->chunks, report->bytes);
    return 0;
}
