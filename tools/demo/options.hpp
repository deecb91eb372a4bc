#pragma once

// The demo's command line.
//
//   tandrel-demo [--scenario zoom|meet] [--seconds N] [--kind video|audio] [--keep DIR] [--gui]
//
// The option list that --help prints is usage.txt, compiled in as kUsage; scripts/demo prints the same file,
// so that its --help needs no build.

#include "common/result.hpp"
#include "records/recording_kind.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::demo {

// The call the demo plays: a Zoom call, or a meeting in the browser whose page names its participants.
enum class Scenario { zoom, meet };

struct Options {
    Scenario scenario = Scenario::zoom;
    double seconds = 60;
    records::RecordingKind kind = records::RecordingKind::Video;
    std::optional<std::filesystem::path> keep;
    bool gui = false;  // the desktop shell instead of the headless one, with screenshots
    bool help = false;
};

// Recordings stop after six hours, so a longer run would not be one recording.
inline constexpr double kMaxSeconds = 6 * 60 * 60;

Result<Options> parse_options(const std::vector<std::string>& arguments);

// The text of usage.txt (see usage.cpp.in).
extern const char* const kUsage;

}  // namespace tandrel::demo
