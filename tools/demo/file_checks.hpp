#pragma once

// What the finished file is, as the machine's own tools and a hash see it.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::demo {

struct StreamInfo {
    int index = 0;
    std::string type;   // "video", "audio"
    std::string codec;  // "vp8", "opus"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
};

struct Probe {
    std::vector<StreamInfo> streams;
    double duration_seconds = 0;  // the end of the last audio packet
};

// ffprobe's streams, and the duration from the audio packets (a file that grows while it is written
// carries no duration of its own).
Result<Probe> probe_file(const std::filesystem::path& file);

// ffmpeg decodes every stream to the end; any error line it prints fails.
Result<void> decode_file(const std::filesystem::path& file);

// Lower-case hex.
Result<std::string> sha256_of_file(const std::filesystem::path& file);

// "0: video vp8 1280x720, 1: audio opus 48000 Hz 2 channels"
std::string describe_streams(const std::vector<StreamInfo>& streams);

}  // namespace tandrel::demo
