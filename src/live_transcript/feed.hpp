#pragma once

// The live transcript's audio input, held by the media pipeline: two lanes, "me" (the microphone after echo
// cancellation) first and "them" (the call's or the system's audio) second. Each lane turns 48 kHz stereo
// float blocks into 100 ms frames of 16 kHz PCM and hands them to its streaming task over an unbounded
// channel. Pushing runs on audio delivery threads: it never blocks on the network and never fails.

#include "live_transcript/feed_item.hpp"
#include "live_transcript/pcm.hpp"
#include "live_transcript/speaker.hpp"
#include "records/audio_source.hpp"
#include "runtime/channel.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace tandrel::live_transcript {

class Lane {
public:
    explicit Lane(runtime::Sender<session::FeedItem> sender);
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Interleaved stereo at 48 kHz starting at `start_ms` since the recording origin.
    void push(std::int64_t start_ms, std::span<const float> samples) noexcept;
    // Sends the partly filled frame, if any, and asks the service to finalise the text so far.
    void commit() noexcept;
    // Sends the partly filled frame, if any, and closes the lane; later audio is dropped. The lane's task
    // commits by itself when it sees the channel end.
    void close() noexcept;

    bool is_open() const;

private:
    void send(std::span<pcm::PcmFrame> frames, bool then_commit);

    // Taken in this order only: the downsampler's lock is held through the send of what it made, so frames
    // and commits leave in the order they were made; the sender's lock alone guards the sender.
    mutable std::mutex downsampler_mutex_;
    pcm::Downsampler downsampler_;
    mutable std::mutex sender_mutex_;
    std::optional<runtime::Sender<session::FeedItem>> sender_;
};

class TranscriptFeed {
public:
    TranscriptFeed(runtime::Sender<session::FeedItem> me, runtime::Sender<session::FeedItem> them);

    // `Mic` feeds the lane "me", `App` the lane "them".
    void push(records::AudioSource source, std::int64_t start_ms, std::span<const float> samples) noexcept;

    Lane& lane(lines::Speaker speaker) { return lanes_[static_cast<std::size_t>(speaker)]; }
    Lane& operator[](std::size_t index) { return lanes_[index]; }

private:
    std::array<Lane, 2> lanes_;
};

}  // namespace tandrel::live_transcript
