/*
 * Merges queued audio and video packets into one stream of clusters and blocks with times that
 * never go back. next() asks choose() for a track, takes that queue's front packet, lets
 * opens_cluster() place or drop it, and frames it in buffers the scheduler reuses. The caller must
 * pass each step's time to written() before calling next() again, as the following block's time is
 * built on it.
 */
#include "webm/block_scheduler.hpp"

#include "webm/track_entries.hpp"

#include <algorithm>

namespace tandrel::webm::writer {
namespace {

// Compared in 128 bits: timestamps come from outside and their difference must not overflow.
bool spans_more_than(const std::deque<records::EncodedPacket>& queue, std::int64_t limit) {
    // The queue must not be empty, as both ends are read.
    const __int128 span = static_cast<__int128>(queue.back().timestamp) - queue.front().timestamp;
    return span > limit;
}

}  // namespace

std::optional<BlockScheduler::Track> BlockScheduler::choose(bool final) const {
    if (!has_video_) {
        if (audio_.empty()) return std::nullopt;
        return Track::Audio;
    }
    if (!video_.empty() && !audio_.empty()) {
        // On equal timestamps video goes first, so a key frame opens its cluster before the audio
        // of the same moment.
        return audio_.front().timestamp < video_.front().timestamp ? Track::Audio : Track::Video;
    }
    if (video_.empty() && audio_.empty()) return std::nullopt;
    const Track only = video_.empty() ? Track::Audio : Track::Video;
    const auto& queue = only == Track::Audio ? audio_ : video_;
    // The other stream may still deliver an earlier packet, so a lone queue waits: a span of 1000
    // holds it back, 1001 lets it go.
    if (final || spans_more_than(queue, hold_back_span)) return only;
    return std::nullopt;
}

bool BlockScheduler::opens_cluster(Track track, const records::EncodedPacket& packet, std::int64_t time,
                                   bool& discard) const {
    discard = false;
    if (track == Track::Video && packet.key_frame) return true;
    if (track == Track::Audio && !has_video_) {
        return !cluster_ || time - *cluster_ >= audio_cluster_span;
    }
    // With video, a cluster always begins at a key frame; what comes before the first one has no home.
    if (!cluster_) {
        discard = true;
        return false;
    }
    // An offset of 32767 still fits; 32768 opens a new cluster.
    return time - *cluster_ > max_block_offset;
}

std::optional<BlockScheduler::Step> BlockScheduler::next(bool final) {
    while (const auto track = choose(final)) {
        auto& queue = *track == Track::Video ? video_ : audio_;
        records::EncodedPacket packet = std::move(queue.front());
        queue.pop_front();

        // A late packet is lifted, not dropped: timestamp 990 after a block written at 1000
        // becomes 1000. As last_written_ starts at 0, negative timestamps become 0.
        const std::int64_t time = std::max(packet.timestamp, last_written_);
        bool discard = false;
        const bool opens = opens_cluster(*track, packet, time, discard);
        if (discard) continue;

        cluster_bytes_.clear();
        if (opens) {
            cluster_ = time;
            ebml::append_unknown_size_header(cluster_bytes_, ElementId::cluster);
            Bytes timestamp = ebml::shortest_uint(static_cast<std::uint64_t>(time));
            ebml::append_element(cluster_bytes_, ElementId::timestamp, timestamp);
        }

        const auto offset = static_cast<std::uint16_t>(time - *cluster_);
        block_bytes_.clear();
        block_bytes_.reserve(packet.data.size() + 16);
        // The block is framed by hand: its payload is the header below and the packet, without a copy.
        ebml::append_id(block_bytes_, ElementId::simple_block);
        // The 4 bytes are the track number, the two-byte offset and the flags.
        ebml::append_size(block_bytes_, packet.data.size() + 4);
        block_bytes_.push_back(0x80 | (*track == Track::Video ? video_track_number : audio_track_number));
        // Big-endian: offset 300 gives 01 2C.
        block_bytes_.push_back(static_cast<std::uint8_t>(offset >> 8));
        block_bytes_.push_back(static_cast<std::uint8_t>(offset));
        block_bytes_.push_back(packet.key_frame ? 0x80 : 0x00);
        block_bytes_.insert(block_bytes_.end(), packet.data.begin(), packet.data.end());

        return Step{cluster_bytes_, block_bytes_, time};
    }
    return std::nullopt;
}

void BlockScheduler::release_queues() {
    // Swapping with an empty deque also gives up the storage, which clear() need not do.
    std::deque<records::EncodedPacket>().swap(video_);
    std::deque<records::EncodedPacket>().swap(audio_);
}

}  // namespace tandrel::webm::writer
