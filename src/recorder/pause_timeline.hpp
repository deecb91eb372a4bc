#pragma once

// Pauses seen from two clocks. On the media time line (the milliseconds capture stamps on every frame and
// block) it tells which media fall inside a pause and how far later media move back so that the file has
// no gap. On the monotonic clock it measures the recording time without the pauses. The owner serialises
// every call (the pipeline's pause lock).

#include "runtime/clock.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel::recorder::pipeline {

class PauseTimeline {
public:
    // Where a presentation time lands: dropped, or kept and moved back by `shift`.
    struct Placement {
        bool drop = false;
        std::int64_t shift = 0;

        static Placement dropped() { return {true, 0}; }
        static Placement shifted(std::int64_t by) { return {false, by}; }
        friend bool operator==(const Placement&, const Placement&) = default;
    };

    explicit PauseTimeline(runtime::Instant now) : started_(now) {}

    // Refused (false) while paused and before any media was placed: a pause needs a media time to start at.
    bool start_pause(runtime::Instant now);
    // False when no pause was open; otherwise the pause closes on the media time line when media newer
    // than its start arrived meanwhile.
    bool resume(runtime::Instant now);

    Placement place(std::int64_t pts);

    runtime::Duration elapsed(runtime::Instant now) const;

    bool paused() const noexcept { return open_pause_start_.has_value(); }
    std::optional<std::int64_t> latest_media_time() const noexcept { return latest_; }
    const std::vector<std::pair<std::int64_t, std::int64_t>>& closed_pauses() const noexcept { return closed_; }

private:
    std::optional<std::int64_t> latest_;
    std::optional<std::int64_t> open_pause_start_;
    // (start, end) with start < end, ascending and disjoint: a pause starts at the latest media time,
    // which is never below an earlier end.
    std::vector<std::pair<std::int64_t, std::int64_t>> closed_;
    runtime::Instant started_;
    runtime::Duration paused_total_{0};
    std::optional<runtime::Instant> paused_since_;
};

}  // namespace tandrel::recorder::pipeline
