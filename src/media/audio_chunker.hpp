#pragma once

// Cuts the recording's Opus stream into numbered 30-second chunks, each a complete audio-only WebM
// file built in memory, and sends each finished chunk to the upload task. It sees exactly the Opus
// packets of the recording file, with the same times.

#include "common/result.hpp"
#include "records/audio_chunk.hpp"
#include "runtime/channel.hpp"
#include "webm/writer.hpp"

#include <cstdint>
#include <optional>

namespace tandrel::media::live_audio {

class AudioChunker {
public:
    static constexpr std::int64_t chunk_ms = 30'000;

    AudioChunker(runtime::Sender<records::AudioChunk> chunks, webm::writer::AudioTrackInfo audio)
        : chunks_(std::move(chunks)), audio_(audio) {}

    // A packet of a later window first sends the open chunk; times restart at 0 in each chunk.
    Result<void> push(const records::EncodedPacket& packet);

    // Closes and sends the open chunk, if any. A receiver that is gone is no error: the chunk is dropped.
    Result<void> emit(bool last);

    // The window of the open chunk, if one is open.
    std::optional<std::uint32_t> open_chunk() const {
        return open_ ? std::optional<std::uint32_t>(number_) : std::nullopt;
    }

private:
    runtime::Sender<records::AudioChunk> chunks_;
    webm::writer::AudioTrackInfo audio_;
    std::uint32_t number_ = 0;
    std::optional<webm::writer::WebmWriter<webm::writer::Bytes>> open_;
};

}  // namespace tandrel::media::live_audio
