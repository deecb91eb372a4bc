#pragma once

// Pushes raw I420 video and f32le 48 kHz stereo audio, each at its own timestamps, through the
// recording's encoders, WebM writer and live-audio chunker, the way a recording feeds them.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tandrel::bench {

struct EncodeOptions {
    std::optional<std::filesystem::path> video;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::optional<std::filesystem::path> audio;
    std::filesystem::path out;
    std::optional<std::filesystem::path> chunks;
};

struct EncodeReport {
    double media_seconds = 0;
    std::uint64_t video_frames = 0;
    std::uint64_t audio_packets = 0;
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
};

Result<EncodeReport> encode_raw_media(const EncodeOptions& options);

}  // namespace tandrel::bench
