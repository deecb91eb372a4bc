#pragma once

// Ends a reading of the page early: the watcher was stopped, or the reading has used its time budget.
// The walks look at it before every element they visit; each accessibility call blocks until the browser
// answers, so a reading ends once the element in progress has been read. Lives on the watcher's thread.

#include "runtime/clock.hpp"

#include <functional>
#include <memory>

namespace tandrel::speakers::platform {

class ReadLimit {
public:
    // No limit.
    ReadLimit() = default;
    ReadLimit(std::shared_ptr<runtime::Clock> clock, runtime::Instant deadline, std::function<bool()> stopped);

    // Whether the walk must end here; once it answered true, `cut` tells the reading was cut short.
    bool reached() const;
    bool cut() const { return cut_; }
    // Whether the time budget (not a stop) cut the reading.
    bool timed_out() const { return timed_out_; }

private:
    std::shared_ptr<runtime::Clock> clock_;
    runtime::Instant deadline_{};
    std::function<bool()> stopped_;
    mutable bool cut_ = false;
    mutable bool timed_out_ = false;
};

}  // namespace tandrel::speakers::platform
