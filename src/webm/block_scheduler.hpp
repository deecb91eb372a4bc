#pragma once

// The ordering and clustering rules of the forward-only muxer, kept apart from any sink so that the
// file writer and the in-memory chunk writer share them byte for byte.

#include "records/encoded_packet.hpp"
#include "webm/ebml.hpp"

#include <cstdint>
#include <deque>
#include <optional>

namespace tandrel::webm::writer {

using ebml::ByteView;
using ebml::Bytes;

class BlockScheduler {
public:
    // A block time may lie this far past its cluster: the SimpleBlock offset is a signed 16-bit value.
    static constexpr std::int64_t max_block_offset = 32'767;
    // Audio-only streams start a cluster every 5 s so that a reader can find its way in quickly.
    static constexpr std::int64_t audio_cluster_span = 5'000;
    // With video, one stream may run this far ahead of a silent other one before it is written anyway.
    static constexpr std::int64_t hold_back_span = 1'000;

    explicit BlockScheduler(bool has_video) : has_video_(has_video) {}

    void push_video(records::EncodedPacket packet) { video_.push_back(std::move(packet)); }
    void push_audio(records::EncodedPacket packet) { audio_.push_back(std::move(packet)); }

    // The next write: a cluster header (empty unless this block opens a cluster) and the block.
    // The views stay valid until the next call.
    struct Step {
        ByteView cluster;
        ByteView block;
        std::int64_t time = 0;
    };

    // Takes the next packet that may be written now off its queue, dropping those that cannot be
    // placed. None when nothing may be written yet (or, with `final`, when both queues are empty).
    std::optional<Step> next(bool final);

    // Marks a block as written: later blocks never get an earlier time.
    void written(std::int64_t time) { last_written_ = time; }

    void release_queues();

    bool has_video() const { return has_video_; }
    std::optional<std::int64_t> open_cluster() const { return cluster_; }
    std::int64_t last_written() const { return last_written_; }
    std::size_t queued_video() const { return video_.size(); }
    std::size_t queued_audio() const { return audio_.size(); }

private:
    enum class Track { Video, Audio };
    std::optional<Track> choose(bool final) const;
    bool opens_cluster(Track track, const records::EncodedPacket& packet, std::int64_t time, bool& discard) const;

    bool has_video_;
    std::optional<std::int64_t> cluster_;
    std::deque<records::EncodedPacket> video_;
    std::deque<records::EncodedPacket> audio_;
    std::int64_t last_written_ = 0;
    Bytes cluster_bytes_;
    Bytes block_bytes_;
};

}  // namespace tandrel::webm::writer
