#include "webm/track_entries.hpp"

#include <string_view>

namespace tandrel::webm::writer {
namespace {

constexpr std::string_view app_name = "Tandrel Desktop";
constexpr std::uint64_t seek_pre_roll_ns = 80'000'000;

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void put(Bytes& out, std::initializer_list<std::uint8_t> id, ByteView payload) {
    ebml::append_element(out, ByteView{id.begin(), id.size()}, payload);
}

void put(Bytes& out, std::initializer_list<std::uint8_t> id, std::initializer_list<std::uint8_t> payload) {
    put(out, id, ByteView{payload.begin(), payload.size()});
}

void put_uint(Bytes& out, std::initializer_list<std::uint8_t> id, std::uint64_t value) {
    put(out, id, ebml::shortest_uint(value));
}

void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_be(Bytes& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

Bytes ebml_header() {
    Bytes children;
    put(children, {0x42, 0x86}, {0x01});  // EBMLVersion
    put(children, {0x42, 0xF7}, {0x01});  // EBMLReadVersion
    put(children, {0x42, 0xF2}, {0x04});  // EBMLMaxIDLength
    put(children, {0x42, 0xF3}, {0x08});  // EBMLMaxSizeLength
    put(children, {0x42, 0x82}, text("webm"));
    put(children, {0x42, 0x87}, {0x04});  // DocTypeVersion
    put(children, {0x42, 0x85}, {0x02});  // DocTypeReadVersion
    return ebml::element({0x1A, 0x45, 0xDF, 0xA3}, children);
}

Bytes segment_header() {
    static constexpr std::uint8_t id[] = {0x18, 0x53, 0x80, 0x67};
    return ebml::unknown_size_header(id);
}

Bytes info() {
    Bytes children;
    put(children, {0x2A, 0xD7, 0xB1}, {0x0F, 0x42, 0x40});  // TimestampScale: 1 ms per tick
    put(children, {0x4D, 0x80}, text(app_name));          // MuxingApp
    put(children, {0x57, 0x41}, text(app_name));          // WritingApp
    return ebml::element({0x15, 0x49, 0xA9, 0x66}, children);
}

Bytes video_entry(std::uint32_t width, std::uint32_t height) {
    Bytes video;
    put_uint(video, {0xB0}, width);
    put_uint(video, {0xBA}, height);

    Bytes entry;
    put(entry, {0xD7}, {video_track_number});
    put(entry, {0x73, 0xC5}, {video_track_number});  // TrackUID
    put(entry, {0x83}, {0x01});                      // TrackType video
    put(entry, {0x9C}, {0x00});                      // FlagLacing
    put(entry, {0x86}, text("V_VP8"));
    put(entry, {0xE0}, video);
    return ebml::element({0xAE}, entry);
}

Bytes opus_head(const AudioTrackInfo& audio) {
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
    put_be(sampling, 0x40E7700000000000ULL, 8);  // 48000.0 as an IEEE double, whatever the input rate

    Bytes audio_element;
    put(audio_element, {0xB5}, sampling);
    put(audio_element, {0x9F}, {audio.channels});

    Bytes pre_roll;
    put_be(pre_roll, seek_pre_roll_ns, 4);

    Bytes entry;
    put(entry, {0xD7}, {audio_track_number});
    put(entry, {0x73, 0xC5}, {audio_track_number});  // TrackUID
    put(entry, {0x83}, {0x02});                      // TrackType audio
    put(entry, {0x9C}, {0x00});                      // FlagLacing
    put(entry, {0x86}, text("A_OPUS"));
    put(entry, {0x63, 0xA2}, opus_head(audio));  // CodecPrivate
    put_uint(entry, {0x56, 0xAA}, std::uint64_t{audio.pre_skip} * 1'000'000'000 / 48'000);  // CodecDelay, ns
    put(entry, {0x56, 0xBB}, pre_roll);                                                     // SeekPreRoll
    put(entry, {0xE1}, audio_element);
    return ebml::element({0xAE}, entry);
}

Bytes tracks(ByteView entries) { return ebml::element({0x16, 0x54, 0xAE, 0x6B}, entries); }

}  // namespace tandrel::webm::writer
