#pragma once

// The demo's command line.
//
//   tandrel-demo [--seconds N] [--kind video|audio] [--keep DIR]
//                [--service URL --access-token T --refresh-token R]

#include "common/result.hpp"
#include "recorder/kind.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::demo {

// A service that already runs, with a session on it; the tokens are never printed.
struct ExternalService {
    std::string base_url;
    std::string access_token;
    std::string refresh_token;
};

struct Options {
    double seconds = 100;
    records::RecordingKind kind = records::RecordingKind::Video;
    std::optional<std::filesystem::path> keep;
    std::optional<ExternalService> service;
    bool help = false;
};

// Recordings stop after six hours, so a longer run would not be one recording.
inline constexpr double kMaxSeconds = 6 * 60 * 60;

Result<Options> parse_options(const std::vector<std::string>& arguments);

extern const char* const kUsage;

}  // namespace tandrel::demo
