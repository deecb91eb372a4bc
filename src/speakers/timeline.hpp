#pragma once

// Who was speaking when, as the meeting page showed it, and who most likely said a line of the far side.
//
// The watcher feeds it with what it read; the transcript asks it for names while holding the transcript's
// own lock, so this lock is always the innermost one and nothing is called out while it is held.

#include "speakers/meet.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::speakers::timeline {

// From `start` on, `name` was the current speaker (none: nobody, the user, or an unnamed tile).
struct ChangePoint {
    std::optional<std::string> name;
    std::int64_t start = 0;

    friend bool operator==(const ChangePoint&, const ChangePoint&) = default;
};

struct Candidate {
    std::string name;
    std::int64_t since = 0;
};

struct State {
    std::optional<std::int64_t> last_observation;
    std::deque<ChangePoint> change_points;  // oldest first
    std::optional<std::string> own_name;    // learned once, never changed afterwards
    std::optional<Candidate> candidate;     // the only other named participant on the page, and since when
    std::set<std::string> names_seen;       // every other participant's name ever seen
};

class SpeakerTimeline {
public:
    // Change points kept; the oldest go first. Bounds both memory and the cost of every `name_for`.
    static constexpr std::size_t kMaxChangePoints = 10'000;

    // Records one reading of the page at `now` (watcher clock, ms); true when a change point was added.
    bool observe(std::int64_t now, const meet::Roster& roster);

    // The participant to attach to a line spanning [start, end] (recording ms), if any.
    std::optional<std::string> name_for(std::int64_t start, std::int64_t end) const;

    // Each name's overlap score for a line spanning [start, end], in the order the names first scored.
    std::vector<std::pair<std::string, double>> scores(std::int64_t start, std::int64_t end) const;

    // A copy of the state, for diagnosis and tests.
    State state() const;

private:
    std::vector<std::pair<std::string, double>> scores_locked(std::int64_t start, std::int64_t end) const;

    mutable std::mutex mutex_;
    State state_;
};

}  // namespace tandrel::speakers::timeline
