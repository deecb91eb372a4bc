#pragma once

// Every element id the muxer writes, by its Matroska name. An id is kept as it stands in the file, length
// marker included, so `ebml = 0x1A45DFA3` is written as the four bytes 1A 45 DF A3 and the number of bytes
// follows from the value itself.

#include <cstdint>

namespace tandrel::webm {

enum class ElementId : std::uint32_t {
    // EBML header
    ebml = 0x1A45DFA3,
    ebml_version = 0x4286,
    ebml_read_version = 0x42F7,
    ebml_max_id_length = 0x42F2,
    ebml_max_size_length = 0x42F3,
    doc_type = 0x4282,
    doc_type_version = 0x4287,
    doc_type_read_version = 0x4285,

    // Segment and its Info
    segment = 0x18538067,
    info = 0x1549A966,
    timestamp_scale = 0x2AD7B1,
    muxing_app = 0x4D80,
    writing_app = 0x5741,

    // Tracks
    tracks = 0x1654AE6B,
    track_entry = 0xAE,
    track_number = 0xD7,
    track_uid = 0x73C5,
    track_type = 0x83,
    flag_lacing = 0x9C,
    codec_id = 0x86,
    codec_private = 0x63A2,
    codec_delay = 0x56AA,
    seek_pre_roll = 0x56BB,
    video = 0xE0,
    pixel_width = 0xB0,
    pixel_height = 0xBA,
    audio = 0xE1,
    sampling_frequency = 0xB5,
    channels = 0x9F,

    // Clusters
    cluster = 0x1F43B675,
    timestamp = 0xE7,
    simple_block = 0xA3,
};

// The number of bytes the id takes in the file: that of its value without leading zero bytes.
constexpr int id_length(ElementId id) {
    const auto value = static_cast<std::uint32_t>(id);
    int length = 1;
    while (length < 4 && (value >> (8 * length)) != 0) ++length;
    return length;
}

}  // namespace tandrel::webm
