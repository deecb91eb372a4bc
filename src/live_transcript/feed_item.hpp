#pragma once

// What travels from a transcript lane to its streaming task.

#include "live_transcript/pcm.hpp"

#include <variant>

namespace tandrel::live_transcript::session {

struct FeedItem {
    // One frame of 16 kHz PCM.
    struct Audio {
        pcm::PcmFrame frame;
        friend bool operator==(const Audio&, const Audio&) = default;
    };
    // Asks the speech-to-text service to finalise the text heard so far.
    struct Commit {
        friend bool operator==(const Commit&, const Commit&) = default;
    };

    std::variant<Audio, Commit> kind;

    static FeedItem audio(pcm::PcmFrame frame) { return FeedItem{Audio{std::move(frame)}}; }
    static FeedItem commit() { return FeedItem{Commit{}}; }
    const pcm::PcmFrame* frame() const {
        auto* audio = std::get_if<Audio>(&kind);
        return audio ? &audio->frame : nullptr;
    }
    bool is_commit() const { return std::holds_alternative<Commit>(kind); }
    friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

// Milliseconds of 16 kHz mono 16-bit audio in `bytes`, truncated: 100 for a full frame, 0 below 32 bytes.
constexpr std::int64_t audio_length_ms(std::size_t bytes) {
    return static_cast<std::int64_t>(bytes / 2 * 1000 / 16000);
}

}  // namespace tandrel::live_transcript::session
