/*
 * Builds the byte strings that open a WebM stream: EBML header, Segment header, Info and Tracks.
 * An element's size stands before its payload, so children are collected in a local buffer first
 * and wrapped afterwards, innermost first. The two entry builders return TrackEntry bytes that the
 * caller joins and hands to tracks(). No state is kept between calls.
 */
#include "webm/track_entries.hpp"

#include <string_view>

namespace tandrel::webm::writer {
namespace {

using Id = ElementId;

constexpr std::string_view app_name = "Tandrel Desktop";
constexpr std::uint64_t seek_pre_roll_ns = 80'000'000;
constexpr std::uint64_t nanoseconds_per_tick = 1'000'000;  // the timestamp scale: 1 ms per tick

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void put(Bytes& out, Id id, ByteView payload) { ebml::append_element(out, id, payload); }

void put_uint(Bytes& out, Id id, std::uint64_t value) { put(out, id, ebml::shortest_uint(value)); }

// Low byte first, as the Opus header wants its numbers: 312 in 2 bytes becomes 38 01 in hex. Bits
// above `bytes` are dropped silently.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_be(Bytes& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

Bytes ebml_header() {
    Bytes children;
    put_uint(children, Id::ebml_version, 1);
    put_uint(children, Id::ebml_read_version, 1);
    put_uint(children, Id::ebml_max_id_length, 4);
    put_uint(children, Id::ebml_max_size_length, 8);
    put(children, Id::doc_type, text("webm"));
    put_uint(children, Id::doc_type_version, 4);
    put_uint(children, Id::doc_type_read_version, 2);
    return ebml::element(Id::ebml, children);
}

Bytes segment_header() { return ebml::unknown_size_header(Id::segment); }

Bytes info() {
    Bytes children;
    put_uint(children, Id::timestamp_scale, nanoseconds_per_tick);
    put(children, Id::muxing_app, text(app_name));
    put(children, Id::writing_app, text(app_name));
    return ebml::element(Id::info, children);
}

namespace {

// Number, UID (the same value), type, lacing off and codec: how every entry begins.
void put_track_identity(Bytes& entry, std::uint8_t number, std::uint8_t type, std::string_view codec) {
    put_uint(entry, Id::track_number, number);
    // Matroska wants UIDs that are unique and not zero; the track numbers 1 and 2 meet both.
    put_uint(entry, Id::track_uid, number);
    put_uint(entry, Id::track_type, type);
    put_uint(entry, Id::flag_lacing, 0);
    put(entry, Id::codec_id, text(codec));
}

constexpr std::uint8_t track_type_video = 1;
constexpr std::uint8_t track_type_audio = 2;

}  // namespace

Bytes video_entry(std::uint32_t width, std::uint32_t height) {
    Bytes video;
    put_uint(video, Id::pixel_width, width);
    put_uint(video, Id::pixel_height, height);

    Bytes entry;
    put_track_identity(entry, video_track_number, track_type_video, "V_VP8");
    put(entry, Id::video, video);
    return ebml::element(Id::track_entry, entry);
}

Bytes opus_head(const AudioTrackInfo& audio) {
    // The range is exactly the 8 letters, without the literal's closing null. With the fields
    // below the header comes to 19 bytes: 8+1+1+2+4+2+1.
    Bytes head(reinterpret_cast<const std::uint8_t*>("OpusHead"), reinterpret_cast<const std::uint8_t*>("OpusHead") + 8);
    head.push_back(1);  // version
    head.push_back(audio.channels);
    put_le(head, audio.pre_skip, 2);
    put_le(head, audio.sample_rate, 4);
    put_le(head, 0, 2);  // output gain
    head.push_back(0);   // channel mapping family
    return head;
}

Bytes audio_entry(const AudioTrackInfo& audio) {
    Bytes sampling;
    // Exponent 0x40E is 2^15 and the fraction 0x77/0x100 gives 1.46484375, so 32768 * 1.46484375 =
    // 48000.
    put_be(sampling, 0x40E7700000000000ULL, 8);  // 48000.0 as an IEEE double, whatever the input rate

    Bytes audio_element;
    put(audio_element, Id::sampling_frequency, sampling);
    put_uint(audio_element, Id::channels, audio.channels);

    Bytes pre_roll;
    // 80,000,000 fits in 4 bytes and goes out as 04 C4 B4 00, high byte first like other EBML
    // numbers.
    put_be(pre_roll, seek_pre_roll_ns, 4);

    Bytes entry;
    put_track_identity(entry, audio_track_number, track_type_audio, "A_OPUS");
    put(entry, Id::codec_private, opus_head(audio));
    // Widened to 64 bits before multiplying, since even 312 * 10^9 overflows 32 bits. A pre-skip
    // of 312 samples gives 6,500,000 ns.
    put_uint(entry, Id::codec_delay, std::uint64_t{audio.pre_skip} * 1'000'000'000 / 48'000);  // ns
    put(entry, Id::seek_pre_roll, pre_roll);
    put(entry, Id::audio, audio_element);
    return ebml::element(Id::track_entry, entry);
}

Bytes tracks(ByteView entries) { return ebml::element(Id::tracks, entries); }

}  // namespace tandrel::webm::writer
