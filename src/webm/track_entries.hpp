#pragma once

// The fixed front of every stream: EBML header, Segment header, Info and the track entries.

#include "webm/ebml.hpp"

#include <cstdint>

namespace tandrel::webm::writer {

using ebml::ByteView;
using ebml::Bytes;

// What the Opus track header needs to know about the audio.
struct AudioTrackInfo {
    std::uint32_t sample_rate = 48000;
    std::uint16_t pre_skip = 0;  // samples at 48 kHz
    std::uint8_t channels = 2;
};

inline constexpr std::uint8_t video_track_number = 1;
inline constexpr std::uint8_t audio_track_number = 2;

Bytes ebml_header();
// Segment ID with the unknown size: the Segment is never closed.
Bytes segment_header();
Bytes info();
Bytes video_entry(std::uint32_t width, std::uint32_t height);
Bytes audio_entry(const AudioTrackInfo& audio);
// The RFC 7845 identification header, channel mapping family 0.
Bytes opus_head(const AudioTrackInfo& audio);
// Tracks element around the given TrackEntry bytes.
Bytes tracks(ByteView entries);

}  // namespace tandrel::webm::writer
