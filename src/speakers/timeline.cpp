#include "speakers/timeline.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace tandrel::speakers::timeline {
namespace {

// A change is dated this far back: the page shows the speaking indicator a little after the voice starts.
constexpr std::int64_t kChangeLeadMs = 500;
// The newest change point is taken to last this long past the last reading.
constexpr std::int64_t kNewestLastsMs = 10'000;
// Change points shorter than this are flicker and earn no score.
constexpr std::int64_t kShortestCountedMs = 200;
// A line is widened this much before and after when scoring its near misses.
constexpr std::int64_t kWidenBeforeMs = 500;
constexpr std::int64_t kWidenAfterMs = 300;
constexpr double kNearMissWeight = 0.25;
// The latest speaker names a line that ended at most this long after that speaker's turn.
constexpr std::int64_t kLatestSpeakerReachMs = 10'000;
// A lone other participant names lines once they have been alone on the page this long.
constexpr std::int64_t kLoneParticipantMs = 15'000;

// Times come from two clocks and from the page; wide arithmetic keeps extreme values from overflowing.
using Wide = __int128;

std::int64_t saturate(Wide value) {
    constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
    constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(value, lo, hi));
}

std::optional<std::string> current_speaker(const meet::Roster& roster, const std::optional<std::string>& own) {
    const auto& tiles = roster.participants;
    // While the user talks, nobody on the far side is taken to be speaking.
    if (std::any_of(tiles.begin(), tiles.end(), [](const auto& p) { return p.is_self && p.speaking; })) {
        return std::nullopt;
    }
    auto first = std::find_if(tiles.begin(), tiles.end(), [](const auto& p) { return p.speaking && !p.is_self; });
    if (first == tiles.end() || !first->name) return std::nullopt;
    if (own && *first->name == *own) return std::nullopt;
    return first->name;
}

// Where change point `index` ends: at the next one's start; the newest lasts past the last reading.
Wide end_of(const State& state, std::size_t index, std::int64_t line_end) {
    if (index + 1 < state.change_points.size()) return state.change_points[index + 1].start;
    if (state.last_observation) return Wide{*state.last_observation} + kNewestLastsMs;
    return line_end;
}

}  // namespace

bool SpeakerTimeline::observe(std::int64_t now, const meet::Roster& roster) {
    std::lock_guard lock(mutex_);
    State& s = state_;

    const std::int64_t last_start = s.change_points.empty() ? 0 : s.change_points.back().start;
    s.last_observation = now;

    if (!s.own_name) {
        auto own = std::find_if(roster.participants.begin(), roster.participants.end(),
                                [](const auto& p) { return p.is_self; });
        if (own != roster.participants.end() && own->name) s.own_name = own->name;
    }

    const std::int64_t start = std::max(saturate(Wide{now} - kChangeLeadMs), last_start);

    std::vector<const std::string*> others;
    for (const auto& p : roster.participants) {
        if (p.is_self || !p.name) continue;
        if (s.own_name && *p.name == *s.own_name) continue;
        others.push_back(&*p.name);
    }
    for (const auto* name : others) s.names_seen.insert(*name);
    if (others.size() == 1) {
        if (!s.candidate || s.candidate->name != *others.front()) {
            s.candidate = Candidate{*others.front(), now};
        }
    } else {
        s.candidate.reset();
    }

    auto current = current_speaker(roster, s.own_name);
    if (!s.change_points.empty() && s.change_points.back().name == current) return false;
    s.change_points.push_back(ChangePoint{std::move(current), start});
    if (s.change_points.size() > kMaxChangePoints) s.change_points.pop_front();
    return true;
}

std::vector<std::pair<std::string, double>> SpeakerTimeline::scores_locked(std::int64_t a, std::int64_t b) const {
    const State& s = state_;
    std::vector<std::pair<std::string, double>> totals;  // in the order names first scored
    for (std::size_t i = 0; i < s.change_points.size(); ++i) {
        const auto& point = s.change_points[i];
        if (!point.name) continue;
        const Wide e = end_of(s, i, b);
        const Wide start = point.start;
        if (e - start < kShortestCountedMs) continue;
        const Wide plain = std::max<Wide>(0, std::min<Wide>(b, e) - std::max<Wide>(a, start));
        const Wide widened = std::max<Wide>(
            0, std::min<Wide>(Wide{b} + kWidenAfterMs, e) - std::max<Wide>(Wide{a} - kWidenBeforeMs, start));
        const double score = static_cast<double>(plain) + kNearMissWeight * static_cast<double>(widened - plain);
        if (!(score > 0)) continue;
        auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == *point.name; });
        if (it == totals.end()) {
            totals.emplace_back(*point.name, score);
        } else {
            it->second += score;
        }
    }
    return totals;
}

std::vector<std::pair<std::string, double>> SpeakerTimeline::scores(std::int64_t a, std::int64_t b) const {
    std::lock_guard lock(mutex_);
    return scores_locked(a, b);
}

std::optional<std::string> SpeakerTimeline::name_for(std::int64_t a, std::int64_t b) const {
    std::lock_guard lock(mutex_);
    const State& s = state_;

    auto totals = scores_locked(a, b);
    if (!totals.empty()) {
        const auto* best = &totals.front();
        // On equal totals the name that entered later wins.
        for (const auto& t : totals) {
            if (t.second >= best->second) best = &t;
        }
        return best->first;
    }

    for (std::size_t i = s.change_points.size(); i-- > 0;) {
        const auto& point = s.change_points[i];
        if (!point.name || point.start > b) continue;
        if (Wide{b} - end_of(s, i, b) <= kLatestSpeakerReachMs) return point.name;
        break;
    }

    if (s.candidate && s.last_observation && Wide{*s.last_observation} - s.candidate->since >= kLoneParticipantMs &&
        s.names_seen.size() == 1) {
        return s.candidate->name;
    }
    return std::nullopt;
}

State SpeakerTimeline::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace tandrel::speakers::timeline
