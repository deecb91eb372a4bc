#pragma once

// The builders that the simulated host and tests use to hand capture code exactly the buffer a case needs
// (a wrong size, a missing status, an integer format, a pixel buffer that refuses its lock).

#include "platform/media_objects.hpp"
#include "platform/sim/painter.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tandrel::platform::sim {

using SampleBuffer = std::shared_ptr<const core_media::SampleBufferObject>;

// A CMTime of nanoseconds (timescale 1e9), valid.
core_media::CMTime nanoseconds_time(std::int64_t nanoseconds);

struct VideoSample {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t pixel_format = core_video::pixel_format::nv12_video_range;
    core_media::CMTime presentation = nanoseconds_time(0);
    // The frame status attachment; none leaves the attachment out (and `attachments` false leaves the
    // whole attachments array out).
    std::optional<std::int64_t> status = 0;
    bool attachments = true;
    bool pixel_buffer = true;
    bool planes = true;  // false: a pixel buffer without planes
    core_video::CVReturn lock_status = core_video::success;
    FrameMarks marks{};
};
SampleBuffer make_video_sample(const VideoSample& spec);

struct AudioSample {
    core_media::CMTime presentation = nanoseconds_time(0);
    // None: a buffer without format description.
    std::optional<core_audio::StreamDescription> format;
    std::vector<core_media::SampleBufferObject::AudioData> buffers;
    core_audio::OSStatus buffer_list_status = core_media::status::ok;
};
SampleBuffer make_audio_sample(AudioSample spec);

// Bytes of float samples, 16-bit or 32-bit integers, as the capture sources lay them out.
std::vector<std::uint8_t> float_bytes(const std::vector<float>& samples);
std::vector<std::uint8_t> int16_bytes(const std::vector<std::int16_t>& samples);
std::vector<std::uint8_t> int32_bytes(const std::vector<std::int32_t>& samples);

// The stream description of a linear PCM format.
core_audio::StreamDescription pcm_format(double rate, std::uint32_t channels, std::uint32_t bits, bool is_float,
                                         bool interleaved);

}  // namespace tandrel::platform::sim
