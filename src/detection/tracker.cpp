#include "detection/tracker.hpp"

#include <algorithm>

namespace tandrel::detection::tracker {

std::vector<MicEvent> MicTracker::observe(runtime::Instant now, const std::vector<const apps::CallApp*>& seen) {
    std::vector<MicEvent> events;
    for (const auto* app : seen) {
        auto [entry, inserted] = last_seen_.insert_or_assign(app->id, std::pair{app, now});
        if (inserted) events.push_back(MicEvent{MicEvent::Kind::Took, app});
    }

    std::vector<const apps::CallApp*> gone;
    for (const auto& [id, entry] : last_seen_) {
        // A sighting stamped after `now` counts as just seen.
        const auto age = entry.second > now ? runtime::Duration::zero() : now - entry.second;
        if (age > grace_) gone.push_back(entry.first);
    }
    std::sort(gone.begin(), gone.end(), [](const apps::CallApp* a, const apps::CallApp* b) { return a->id < b->id; });
    for (const auto* app : gone) {
        last_seen_.erase(app->id);
        events.push_back(MicEvent{MicEvent::Kind::LetGo, app});
    }
    return events;
}

}  // namespace tandrel::detection::tracker
