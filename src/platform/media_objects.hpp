#pragma once

// The inside of sample buffers, pixel buffers and block buffers: what the host fills in and the CoreMedia
// and CoreVideo accessors read. Each kind is counted while it lives.

#include "platform/core_media.hpp"
#include "platform/core_video.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tandrel::platform::core_video {

struct PixelBufferObject {
    PixelBufferObject();
    ~PixelBufferObject();
    PixelBufferObject(const PixelBufferObject&) = delete;
    PixelBufferObject& operator=(const PixelBufferObject&) = delete;

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixel_format = 0;
    std::vector<std::vector<std::uint8_t>> planes;
    std::vector<std::size_t> bytes_per_row;
    std::vector<std::size_t> plane_heights;
    CVReturn lock_status = success;  // what a lock answers
    std::atomic<int> locks{0};
};

}  // namespace tandrel::platform::core_video

namespace tandrel::platform::core_media {

struct FormatDescriptionObject {
    std::optional<core_audio::StreamDescription> audio;
};

struct SampleBufferObject {
    SampleBufferObject();
    ~SampleBufferObject();
    SampleBufferObject(const SampleBufferObject&) = delete;
    SampleBufferObject& operator=(const SampleBufferObject&) = delete;

    CMTime presentation{};
    ns::Ref attachments;
    std::unique_ptr<core_video::PixelBufferObject> pixel_buffer;
    std::optional<FormatDescriptionObject> format;
    struct AudioData {
        std::vector<std::uint8_t> bytes;  // empty with `null_data` for a buffer without data
        std::uint32_t channels = 1;
        bool null_data = false;
    };
    std::vector<AudioData> audio;
    core_audio::OSStatus buffer_list_status = status::ok;
};

struct BlockBufferObject {
    BlockBufferObject();
    ~BlockBufferObject();
    BlockBufferObject(const BlockBufferObject&) = delete;
    BlockBufferObject& operator=(const BlockBufferObject&) = delete;

    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<core_audio::AudioBuffer> buffers;
};

}  // namespace tandrel::platform::core_media
