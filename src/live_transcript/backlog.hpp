#pragma once

// What a lane holds for the service while it cannot send: the newest 30 s of audio, in arrival order.
// Lives on its lane's task.

#include "live_transcript/feed_item.hpp"

#include <cstdint>
#include <deque>
#include <optional>

namespace tandrel::live_transcript::session {

class Backlog {
public:
    explicit Backlog(std::int64_t limit_ms) : limit_ms_(limit_ms) {}

    // Appends the item, then drops the oldest items (commits among them too) while more than the limit of
    // audio waits.
    void take(FeedItem item);
    // The front item, taken out; none when empty.
    std::optional<FeedItem> pop();

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    std::int64_t queued_ms() const { return queued_ms_; }
    const std::deque<FeedItem>& items() const { return items_; }

private:
    std::deque<FeedItem> items_;
    std::int64_t queued_ms_ = 0;
    std::int64_t limit_ms_;
};

}  // namespace tandrel::live_transcript::session
