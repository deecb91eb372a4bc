/*
 * Builds the stream description of uncompressed 32-bit float audio from a sample rate and a
 * channel count.
 */
#include "platform/sim/world.hpp"

namespace tandrel::platform::sim {

core_audio::StreamDescription float_stereo_format(double sample_rate, std::uint32_t channels) {
    core_audio::StreamDescription format;
    format.sample_rate = sample_rate;
    format.format_id = four_char_code("lpcm");
    format.format_flags = core_audio::format_flag::is_float;
    // Samples are interleaved, 4 bytes each: two channels make an 8-byte frame, and a packet is
    // one frame, so also 8 bytes.
    format.bytes_per_packet = 4 * channels;
    format.frames_per_packet = 1;
    format.bytes_per_frame = 4 * channels;
    format.channels_per_frame = channels;
    format.bits_per_channel = 32;
    return format;
}

}  // namespace tandrel::platform::sim
