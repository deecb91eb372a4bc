/*
 * Keeps media times and monotonic instants side by side without converting between them. place
 * records the newest media time, start_pause opens a pause there, and resume closes it into the
 * list from which later place calls sum their shift. elapsed reads only the monotonic half.
 */
#include "recorder/pause_timeline.hpp"

#include "media/saturating.hpp"

#include <algorithm>

namespace tandrel::recorder::pipeline {
namespace {

// A monotonic clock never runs backwards, but a caller may hand in instants out of order.
runtime::Duration since(runtime::Instant earlier, runtime::Instant later) {
    return later > earlier ? later - earlier : runtime::Duration{0};
}

}  // namespace

bool PauseTimeline::start_pause(runtime::Instant now) {
    if (open_pause_start_ || !latest_) return false;
    open_pause_start_ = *latest_;
    paused_since_ = now;
    return true;
}

bool PauseTimeline::resume(runtime::Instant now) {
    const std::optional<std::int64_t> start = std::exchange(open_pause_start_, std::nullopt);
    if (start) {
        const std::int64_t end = std::max(latest_.value_or(*start), *start);
        // Without newer media the pause is empty here, yet its monotonic time still counts below.
        if (end > *start) closed_.emplace_back(*start, end);
    }
    if (paused_since_) {
        paused_total_ += since(*paused_since_, now);
        paused_since_.reset();
    }
    return start.has_value();
}

PauseTimeline::Placement PauseTimeline::place(std::int64_t pts) {
    // Raised even for media dropped below, because resume takes the pause's end from it.
    latest_ = latest_ ? std::max(*latest_, pts) : pts;
    if (open_pause_start_ && *open_pause_start_ < pts) return Placement::dropped();

    std::int64_t shift = 0;
    for (const auto& [start, end] : closed_) {
        // With one closed pause (1000, 1500), 1000 keeps shift 0, 1500 is dropped, and 1520 shifts
        // by 500 to 1020.
        if (end < pts) {
            shift = media::saturating::add(shift, media::saturating::sub(end, start));
        } else if (start < pts) {
            return Placement::dropped();
        } else {
            break;  // the pauses ascend: none from here on lies before pts
        }
    }
    return Placement::shifted(shift);
}

runtime::Duration PauseTimeline::elapsed(runtime::Instant now) const {
    const runtime::Duration current = paused_since_ ? since(*paused_since_, now) : runtime::Duration{0};
    const runtime::Duration excluded = paused_total_ + current;
    const runtime::Duration total = since(started_, now);
    return total > excluded ? total - excluded : runtime::Duration{0};
}

}  // namespace tandrel::recorder::pipeline
