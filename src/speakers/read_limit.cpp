/*
 * Decides whether a page reading must end, and keeps a yes for good, so later calls ask neither
 * the stop function nor the clock.
 */
#include "speakers/read_limit.hpp"

#include <utility>

namespace tandrel::speakers::platform {

ReadLimit::ReadLimit(std::shared_ptr<runtime::Clock> clock, runtime::Instant deadline, std::function<bool()> stopped)
    : clock_(std::move(clock)), deadline_(deadline), stopped_(std::move(stopped)) {}

bool ReadLimit::reached() const {
    if (cut_) return true;
    // The stop is tested first: when both apply, the reading does not count as timed out.
    if (stopped_ && stopped_()) {
        cut_ = true;
    } else if (clock_ && clock_->now() >= deadline_) {
        cut_ = true;
        timed_out_ = true;
    }
    return cut_;
}

}  // namespace tandrel::speakers::platform
