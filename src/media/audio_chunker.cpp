/*
 * Groups encoded packets by timestamp into 30-second windows, keeping one WebM writer open and
 * sending its bytes once a later window begins or emit() is called.
 */
#include "media/audio_chunker.hpp"

#include <algorithm>
#include <limits>

namespace tandrel::media::live_audio {
namespace {

// Negative times count as window 0; 61,500 ms falls into window 2.
std::uint32_t window_of(std::int64_t time_ms) {
    const std::int64_t window = std::max<std::int64_t>(time_ms, 0) / AudioChunker::chunk_ms;
    // Beyond 4 billion windows (over 4,000 years) every packet shares the last one.
    return static_cast<std::uint32_t>(std::min<std::int64_t>(window, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Result<void> AudioChunker::push(const records::EncodedPacket& packet) {
    const std::uint32_t window = window_of(packet.timestamp);
    // A late packet joins the open chunk; windows without packets send nothing, so numbers can
    // skip.
    if (open_ && number_ < window) {
        if (auto sent = emit(false); !sent) return sent;
    }
    if (!open_) {
        open_.emplace(webm::writer::WebmWriter<webm::writer::Bytes>::audio_only({}, audio_));
        number_ = window;
    }
    const std::int64_t window_start = std::int64_t{number_} * chunk_ms;
    // With window 2 open, 61,500 ms becomes 1,500; a late 59,000 ms becomes 0.
    open_->push_audio(records::EncodedPacket{
        .data = packet.data,
        .timestamp = packet.timestamp > window_start ? packet.timestamp - window_start : 0,
        .key_frame = packet.key_frame,
    });
    return open_->drain(false);
}

Result<void> AudioChunker::emit(bool last) {
    if (!open_) return ok();
    auto writer = std::move(*open_);
    // A moved-from optional still counts as full, so it is reset, before finish() can fail.
    open_.reset();
    auto bytes = std::move(writer).finish();
    if (!bytes) return std::move(bytes).error();
    (void)chunks_.send(records::AudioChunk{.number = number_, .bytes = std::move(*bytes), .last = last});
    return ok();
}

}  // namespace tandrel::media::live_audio
