// session_bench: what one recording costs when the whole recording session makes it, so that it can be
// set against the pipeline alone (encode_file --pipeline) on the same media. Driven by
// compare_with_pipeline.py, which runs both and the local service.
//
//   session_bench record --api URL --access TOKEN --refresh TOKEN --seconds N --kind video|audio --dir DIR
//                        [--size WxH]
//
// records the demo's simulated call (its meeting window WxH, 1280x720 unless given) through the session, as the demo does (record request,
// capture on the simulated host, pipeline, journal, upload to the service while it grows, stop, finish,
// playback copy), then writes the call's two sounds for the same length as f32le stereo (DIR/app.f32,
// DIR/mic.f32). Prints one JSON line with the process's CPU seconds over the recording and the kept file.
//
//   session_bench paint --size WxH --frames N --out FILE
//
// writes the frames the simulated host painted for that recording, as raw I420, to FILE (a pipe, so the
// pipeline's run reads them without a disk copy); prints the CPU seconds the painting itself took, the
// host's share of the recording run.

#include "auth/memory_token_store.hpp"
#include "call_scenario.hpp"
#include "conversation.hpp"
#include "echo_meter.hpp"
#include "media/nv12.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/painter.hpp"
#include "recording.hpp"
#include "staged_call.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace tandrel;

int usage(std::string_view problem) {
    fmt::print(stderr, "session_bench: {}\n", problem);
    fmt::print(stderr,
               "usage: session_bench record --api URL --access TOKEN --refresh TOKEN --seconds N --kind video|audio\n"
               "                            --dir DIR [--size WxH]\n"
               "       session_bench paint --size WxH --frames N --out FILE\n");
    return 2;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);  // every thread of the program, the session's and the encoders' own
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool parse_number(std::string_view text, std::uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// "1920x1080": both sides positive.
bool parse_size(std::string_view size, std::uint32_t& width, std::uint32_t& height) {
    const auto x = size.find('x');
    return x != std::string_view::npos && parse_number(size.substr(0, x), width) && parse_number(size.substr(x + 1), height) &&
           width > 0 && height > 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The mono loop as the simulated host hands it on: both channels alike, from the loop's start.
bool write_stereo_loop(const std::filesystem::path& path, const std::vector<float>& loop, std::size_t frames) {
    File out(std::fopen(path.c_str(), "wb"));
    if (!out || loop.empty()) return false;
    std::vector<float> block;
    block.reserve(2 * demo::kBlock);
    for (std::size_t i = 0; i < frames; i += demo::kBlock) {
        block.clear();
        for (std::size_t j = i; j < std::min(frames, i + demo::kBlock); ++j) {
            block.push_back(loop[j % loop.size()]);
            block.push_back(loop[j % loop.size()]);
        }
        if (std::fwrite(block.data(), sizeof(float), block.size(), out.get()) != block.size()) return false;
    }
    return true;
}

int record(const std::map<std::string, std::string, std::less<>>& options) {
    for (const char* needed : {"--api", "--access", "--refresh", "--seconds", "--kind", "--dir"}) {
        if (!options.contains(needed)) return usage(fmt::format("{} is required", needed));
    }
    std::uint32_t seconds = 0;
    if (!parse_number(options.at("--seconds"), seconds) || seconds == 0) return usage("--seconds must be a positive number");
    const std::string_view kind = options.at("--kind");
    if (kind != "video" && kind != "audio") return usage("--kind must be video or audio");
    const std::filesystem::path dir = options.at("--dir");
    demo::CallWindowSize window;
    if (auto size = options.find("--size"); size != options.end() && !parse_size(size->second, window.width, window.height)) {
        return usage("--size must be WxH");
    }

    auto conversation = demo::make_call_voices(dir / "voices");
    if (!conversation) {
        fmt::print(stderr, "session_bench: {}\n", conversation.error().message);
        return 1;
    }
    auto clock = runtime::VirtualClock::create(std::chrono::system_clock::now());
    runtime::ClockScope clock_scope{clock};
    platform::sim::ScopedHost host{clock};
    demo::stage_call(*host, *conversation, window);
    auto store = std::make_shared<auth::tokens::MemoryTokenStore>(
        auth::tokens::Tokens{options.at("--access"), options.at("--refresh")});
    demo::RecordingContext context{
        .clock = clock,
        .host = *host,
        .api = std::make_shared<auth::api::ApiClient>(options.at("--api"), store),
        .tokens = store,
        .meter = std::make_shared<demo::EchoMeter>(*conversation),
        .at_stop = nullptr,
    };
    const demo::RecordingPlan plan{
        .app_id = std::string{demo::kCallApp},
        .kind = kind == "video" ? records::RecordingKind::Video : records::RecordingKind::Audio,
        .seconds = static_cast<double>(seconds),
        .data_home = dir / "home",
    };

    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto recorded = demo::record_call(plan, context);
    const double cpu = process_cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!recorded) {
        fmt::print(stderr, "session_bench: {}\n", recorded.error().message);
        return 1;
    }
    if (recorded->capture_failed) {
        fmt::print(stderr, "session_bench: the recording stopped by itself\n");
        return 1;
    }
    const auto frames = static_cast<std::size_t>(recorded->recorded_seconds * 48'000);
    if (!write_stereo_loop(dir / "app.f32", conversation->far, frames) ||
        !write_stereo_loop(dir / "mic.f32", conversation->microphone, frames)) {
        fmt::print(stderr, "session_bench: could not write the call's sound into {}\n", dir.string());
        return 1;
    }
    fmt::print("{{\"recorded_seconds\":{:.3f},\"wall_seconds\":{:.3f},\"cpu_seconds\":{:.3f},\"width\":{},\"height\":{},"
               "\"dropped_video_frames\":{},\"kept_file\":\"{}\"}}\n",
               recorded->recorded_seconds, wall, cpu, recorded->width, recorded->height, recorded->dropped_video_frames,
               recorded->kept_file.string());
    return 0;
}

int paint(const std::map<std::string, std::string, std::less<>>& options) {
    for (const char* needed : {"--size", "--frames", "--out"}) {
        if (!options.contains(needed)) return usage(fmt::format("{} is required", needed));
    }
    std::uint32_t width = 0, height = 0, frames = 0;
    if (!parse_size(options.at("--size"), width, height)) return usage("--size must be WxH");
    if (!parse_number(options.at("--frames"), frames)) return usage("--frames must be a number");
    File out(std::fopen(options.at("--out").c_str(), "wb"));
    if (!out) return usage(fmt::format("could not open {}", options.at("--out")));

    double painting = 0;
    for (std::uint32_t n = 0; n < frames; ++n) {
        const double start = thread_cpu_seconds();
        auto picture = platform::sim::paint_nv12(width, height, {demo::kCallWindow, n});
        painting += thread_cpu_seconds() - start;
        auto frame = media::nv12::nv12_to_i420(width, height, picture.luma, picture.luma_bytes_per_row, picture.chroma,
                                               picture.chroma_bytes_per_row);
        if (!frame) {
            fmt::print(stderr, "session_bench: {}\n", frame.error().message);
            return 1;
        }
        for (const auto* plane : {&frame->y, &frame->u, &frame->v}) {
            if (std::fwrite(plane->data(), 1, plane->size(), out.get()) != plane->size()) {
                fmt::print(stderr, "session_bench: could not write frame {}\n", n);
                return 1;
            }
        }
    }
    fmt::print("{{\"frames\":{},\"paint_cpu_seconds\":{:.3f}}}\n", frames, painting);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("say record or paint");
    std::map<std::string, std::string, std::less<>> options;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) return usage(fmt::format("{} needs a value", argv[i]));
        options[argv[i]] = argv[i + 1];
    }
    const std::string_view mode = argv[1];
    if (mode == "record") return record(options);
    if (mode == "paint") return paint(options);
    return usage(fmt::format("unknown mode {}", mode));
}
