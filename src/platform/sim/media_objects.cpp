/*
 * Builds the sample buffers that capture code reads, filling in just the parts a spec asks for, so
 * a caller can leave out or spoil one part and keep the rest normal. Video samples take their
 * pixels from paint_nv12. Audio samples take bytes the caller has laid out, for instance with the
 * byte helpers, and a description such as pcm_format gives. A spec's parts are not compared with
 * each other: a format that disagrees with its bytes goes through unchanged. No state is shared
 * between calls, so they may come in any order.
 */
#include "platform/sim/media_objects.hpp"

#include "platform/screen_capture_kit.hpp"

#include <cstring>

namespace tandrel::platform::sim {

core_media::CMTime nanoseconds_time(std::int64_t nanoseconds) {
    return core_media::CMTime{nanoseconds, 1'000'000'000, core_media::time_flag::valid, 0};
}

SampleBuffer make_video_sample(const VideoSample& spec) {
    auto sample = std::make_shared<core_media::SampleBufferObject>();
    sample->presentation = spec.presentation;
    // With attachments but no status, the sample still carries an array holding one dictionary,
    // just without the status entry.
    if (spec.attachments) {
        ns::Dictionary entries;
        if (spec.status) entries.emplace_back(sck::frame_info_status, ns::number_with_unsigned_int(
                                                                          static_cast<std::uint32_t>(*spec.status)));
        sample->attachments = ns::array_with_objects({ns::dictionary_with_objects(std::move(entries))});
    }
    if (spec.pixel_buffer) {
        auto pixels = std::make_unique<core_video::PixelBufferObject>();
        pixels->width = spec.width;
        pixels->height = spec.height;
        pixels->pixel_format = spec.pixel_format;
        pixels->lock_status = spec.lock_status;
        // Without planes, the pixel buffer still tells its size and format. A 1920 by 1080 picture
        // gets 1920 bytes per row in both planes, with 1080 luma and 540 chroma rows.
        if (spec.planes) {
            auto picture = paint_nv12(spec.width, spec.height, spec.marks);
            pixels->bytes_per_row = {picture.luma_bytes_per_row, picture.chroma_bytes_per_row};
            pixels->plane_heights = {spec.height, picture.chroma_rows};
            pixels->planes.push_back(std::move(picture.luma));
            pixels->planes.push_back(std::move(picture.chroma));
        }
        sample->pixel_buffer = std::move(pixels);
    }
    return sample;
}

SampleBuffer make_audio_sample(AudioSample spec) {
    auto sample = std::make_shared<core_media::SampleBufferObject>();
    sample->presentation = spec.presentation;
    if (spec.format) sample->format = core_media::FormatDescriptionObject{spec.format};
    sample->audio = std::move(spec.buffers);
    sample->buffer_list_status = spec.buffer_list_status;
    return sample;
}

std::vector<std::uint8_t> float_bytes(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    // An empty vector's data() may be null, and memcpy must not be given null even for zero bytes.
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> int16_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> int32_bytes(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Interleaved frames hold one sample of every channel, while non-interleaved ones count a single
// channel's sample: 32-bit stereo has 8 bytes per frame interleaved and 4 otherwise.
core_audio::StreamDescription pcm_format(double rate, std::uint32_t channels, std::uint32_t bits, bool is_float,
                                         bool interleaved) {
    core_audio::StreamDescription format;
    format.sample_rate = rate;
    format.format_id = four_char_code("lpcm");
    format.format_flags = (is_float ? core_audio::format_flag::is_float : 0u) |
                          (interleaved ? 0u : core_audio::format_flag::non_interleaved);
    const std::uint32_t bytes = bits / 8;
    format.bytes_per_frame = interleaved ? bytes * channels : bytes;
    format.bytes_per_packet = format.bytes_per_frame;
    format.frames_per_packet = 1;
    format.channels_per_frame = channels;
    format.bits_per_channel = bits;
    return format;
}

}  // namespace tandrel::platform::sim
