// capture_probe: runs one capture on the simulated host, on virtual time, and writes what the capture
// delivered: video.y4m (I420 frames), app.wav and mic.wav (48 kHz stereo).
//
//   capture_probe --target window|screen|audio|call-audio [--app BUNDLE_ID] --seconds N
//                 --scenario FILE.json --out DIR

#include "capture/audio_capture.hpp"
#include "capture/video_capture.hpp"
#include "media_setup.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/scenario.hpp"
#include "probe_sink.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace tandrel;
using namespace std::chrono_literals;

constexpr const char* usage =
    "usage: capture_probe --target window|screen|audio|call-audio [--app BUNDLE_ID] --seconds N "
    "--scenario FILE.json --out DIR\n";

// The exit code tells the outcome: 2 for a bad command line, 1 for a failure in set-up, capture or
// writing, 0 when the files are written. Options are checked in full before a folder is made or
// the host starts, so a typing mistake leaves nothing on disk.
int run(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        // Options come strictly in pairs. A name in last place has no value and ends in the usage
        // text, and when a name is repeated the later value wins.
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
            std::fputs(usage, stderr);
            return 2;
        }
        options[key.substr(2)] = argv[++i];
    }
    for (const auto& [key, value] : options) {
        if (key != "target" && key != "app" && key != "seconds" && key != "scenario" && key != "out") {
            fmt::print(stderr, "capture_probe: unknown option --{}\n{}", key, usage);
            return 2;
        }
    }
    // operator[] adds an entry for a missing target. That is harmless here because the check for
    // unknown names has already run, and the added value then fails the comparison below.
    const auto target = options["target"];
    if (target != "window" && target != "screen" && target != "audio" && target != "call-audio") {
        std::fputs(usage, stderr);
        return 2;
    }
    const bool needs_app = target == "window" || target == "call-audio";
    const std::string app = options.count("app") ? options["app"] : "us.zoom.xos";
    double seconds = 0;
    try {
        // A missing or non-numeric value makes std::stod throw, and the handler turns that into
        // -1, which the range check rejects with the same usage text.
        seconds = std::stod(options.count("seconds") ? options["seconds"] : "");
    } catch (...) {
        seconds = -1;
    }
    // The range is written as a negated "inside" test so that NaN, which std::stod accepts as
    // text, is refused too: comparisons with NaN are false.
    if (!(seconds > 0 && seconds <= 3600) || !options.count("scenario") || !options.count("out")) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::filesystem::path out = options["out"];
    std::error_code error;
    // A folder that exists already is no error, so a run can reuse the output folder of an earlier
    // one.
    std::filesystem::create_directories(out, error);
    if (error) {
        fmt::print(stderr, "capture_probe: could not create {}: {}\n", out.string(), error.message());
        return 1;
    }

    auto clock = runtime::VirtualClock::create();
    // The scope and the host are built on the same clock, and as locals they are destroyed in
    // reverse order: the host goes first, then the scope, then this reference to the clock.
    runtime::ClockScope scope{clock};
    platform::sim::ScopedHost host{clock};
    auto scenario = platform::sim::read_scenario_file(options["scenario"]);
    if (!scenario) {
        fmt::print(stderr, "capture_probe: {}\n", scenario.error().message);
        return 1;
    }
    // The world first, so that voices find the processes they belong to.
    host->play(*scenario);
    if (auto setup = capture_probe::apply_media_setup(options["scenario"], *host); !setup) {
        fmt::print(stderr, "capture_probe: {}\n", setup.error().message);
        return 1;
    }

    auto sink = std::make_shared<capture_probe::ProbeSink>(out);
    // The variant needs some value before the branches assign it. An error is the cautious one,
    // since a branch that forgot to assign would be reported below as a failed start.
    std::variant<capture::CaptureHandle, capture::CaptureError> started = capture::CaptureError::other("not started");
    if (target == "window") {
        started = capture::start_window_capture(app, sink);
    } else if (target == "screen") {
        started = capture::start_screen_capture(sink);
    } else {
        // Set before the capture starts, so that wants_video() answers false from the first time
        // it is asked. For "audio" no application is passed, while "call-audio" passes the one
        // from --app or the default.
        sink->set_wants_video(false);
        started = capture::start_audio_capture(needs_app ? std::optional(app) : std::nullopt, sink);
    }
    if (auto* failed = std::get_if<capture::CaptureError>(&started)) {
        fmt::print(stderr, "capture_probe: could not start the capture: {}\n", capture::describe(*failed));
        return 1;
    }
    auto handle = std::move(std::get<capture::CaptureHandle>(started));
    fmt::print("capturing {}{} for {} s", target, needs_app ? fmt::format(" of {}", app) : "", seconds);
    if (handle.window_id() != 0) fmt::print(", window {}", handle.window_id());
    fmt::print("\n");

    // One step is 10 ms, so 2.5 s gives 250 steps. Rounding matters because 0.29 * 100 comes out
    // just below 29 in a double and truncation would lose a step.
    const auto steps = static_cast<long long>(std::llround(seconds * 100));
    for (long long i = 0; i < steps; ++i) {
        // Time moves first and the media are pumped afterwards, so a pump works at the new time.
        // The loop doesn't sleep, so a long capture takes no more real time than its work needs.
        clock->advance(10ms);
        host->media().pump();
    }
    // The capture stops before the sink is finished. A frame arriving after finish() would find no
    // open file, open video.y4m again for writing and so empty it.
    std::move(handle).stop();
    if (auto problem = sink->finish()) {
        fmt::print(stderr, "capture_probe: {}\n", *problem);
        return 1;
    }
    fmt::print("{}", sink->summary());
    if (std::filesystem::exists(out / "video.y4m")) {
        fmt::print("wrote {}, {} and {}\n", (out / "video.y4m").string(), (out / "app.wav").string(),
                   (out / "mic.wav").string());
    } else {
        fmt::print("wrote {} and {}\n", (out / "app.wav").string(), (out / "mic.wav").string());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Exceptions that leave run, such as one from the std::filesystem::exists call that takes
        // no error code, become a message and exit code 1 instead of ending the process abruptly.
        return run(argc, argv);
    } catch (const std::exception& error) {
        fmt::print(stderr, "capture_probe: {}\n", error.what());
        return 1;
    }
}
