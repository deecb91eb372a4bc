/*
 * Lets an atomic exchange pick one winner among concurrent callers before the sink is told.
 */
#include "capture/reporter.hpp"

namespace tandrel::capture {

void Reporter::fail(std::string text) {
    if (stopped_.load(std::memory_order_acquire)) return;
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    if (sink_) sink_->failed(std::move(text));
}

}  // namespace tandrel::capture
