#include "live_transcript/feed.hpp"

#include <utility>
#include <vector>

namespace tandrel::live_transcript {
namespace {

// The pipeline always delivers interleaved stereo.
constexpr std::size_t kChannels = 2;

}  // namespace

Lane::Lane(runtime::Sender<session::FeedItem> sender) : sender_(std::move(sender)) {}

void Lane::send(std::span<pcm::PcmFrame> frames, bool then_commit) {
    std::lock_guard lock(sender_mutex_);
    // A closed lane, or one whose task has ended, drops what it is given.
    if (!sender_) return;
    for (auto& frame : frames) sender_->send(session::FeedItem::audio(std::move(frame)));
    if (then_commit) sender_->send(session::FeedItem::commit());
}

// The downsampler's lock is held through each send: frames leave in the order the downsampler made them,
// so a commit's partial frame never overtakes the frames a capture thread made before it.

void Lane::push(std::int64_t start_ms, std::span<const float> samples) noexcept {
    std::lock_guard lock(downsampler_mutex_);
    std::vector<pcm::PcmFrame> frames = downsampler_.push(start_ms, samples, kChannels);
    if (!frames.empty()) send(frames, false);
}

void Lane::commit() noexcept {
    std::lock_guard lock(downsampler_mutex_);
    std::optional<pcm::PcmFrame> partial = downsampler_.take_partial();
    send(partial ? std::span<pcm::PcmFrame>(&*partial, 1) : std::span<pcm::PcmFrame>(), true);
}

void Lane::close() noexcept {
    {
        std::lock_guard lock(downsampler_mutex_);
        std::optional<pcm::PcmFrame> partial = downsampler_.take_partial();
        if (partial) send(std::span<pcm::PcmFrame>(&*partial, 1), false);
    }
    std::optional<runtime::Sender<session::FeedItem>> dropped;
    {
        std::lock_guard lock(sender_mutex_);
        dropped.swap(sender_);
    }
    // Released outside the lock: closing wakes the lane's task.
}

bool Lane::is_open() const {
    std::lock_guard lock(sender_mutex_);
    return sender_.has_value();
}

TranscriptFeed::TranscriptFeed(runtime::Sender<session::FeedItem> me, runtime::Sender<session::FeedItem> them)
    : lanes_{{Lane{std::move(me)}, Lane{std::move(them)}}} {}

void TranscriptFeed::push(records::AudioSource source, std::int64_t start_ms,
                          std::span<const float> samples) noexcept {
    lane(source == records::AudioSource::Mic ? lines::Speaker::Me : lines::Speaker::Them).push(start_ms, samples);
}

}  // namespace tandrel::live_transcript
