/*
 * Queues feed items in order while queued_ms_ tracks the audio they hold; items without a frame
 * count as 0 ms.
 */
#include "live_transcript/backlog.hpp"

#include <utility>

namespace tandrel::live_transcript::session {
namespace {

std::int64_t length_ms(const FeedItem& item) {
    const auto* frame = item.frame();
    return frame ? audio_length_ms(frame->bytes.size()) : 0;
}

}  // namespace

void Backlog::take(FeedItem item) {
    queued_ms_ += length_ms(item);
    items_.push_back(std::move(item));
    // With a limit of 100 ms, a third 40 ms frame makes 120, so the oldest is dropped and 80
    // remain.
    while (queued_ms_ > limit_ms_ && !items_.empty()) {
        queued_ms_ -= length_ms(items_.front());
        items_.pop_front();
    }
}

std::optional<FeedItem> Backlog::pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<FeedItem> front(std::move(items_.front()));
    items_.pop_front();
    queued_ms_ -= length_ms(*front);
    return front;
}

}  // namespace tandrel::live_transcript::session
