#pragma once

// Turns the applications seen on each tick into events: an application took the microphone, or let it
// go once it has not been seen for more than the grace time. Not locked itself: the poller guards it.

#include "detection/apps.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tandrel::detection::tracker {

struct MicEvent {
    enum class Kind { Took, LetGo };
    Kind kind;
    const apps::CallApp* app;

    friend bool operator==(const MicEvent&, const MicEvent&) = default;
};

class MicTracker {
public:
    explicit MicTracker(runtime::Duration grace = std::chrono::seconds(2)) : grace_(grace) {}

    // Took events first (in list order, one per application), then LetGo events (in ascending id order).
    std::vector<MicEvent> observe(runtime::Instant now, const std::vector<const apps::CallApp*>& seen);

    bool holds(std::string_view id) const { return last_seen_.contains(id); }
    bool empty() const { return last_seen_.empty(); }

private:
    runtime::Duration grace_;
    std::unordered_map<std::string_view, std::pair<const apps::CallApp*, runtime::Instant>> last_seen_;
};

}  // namespace tandrel::detection::tracker
