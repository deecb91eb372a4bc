#pragma once

// Per-thread facts the runtime keeps: the thread's clock, and the work a virtual clock counts against a
// thread it woke until that thread waits again or ends.

#include "runtime/clock.hpp"

#include <memory>

namespace tandrel::runtime::detail {

// Replaces the calling thread's clock; answers the previous one.
std::shared_ptr<Clock> exchange_thread_clock(std::shared_ptr<Clock> clock);

// The calling thread holds one unit of `clock`'s in-flight work (already counted by work_started()).
void owe_work(Clock& clock);
// The calling thread is waiting (or ending): give back every unit it holds.
void release_owed_work();

}  // namespace tandrel::runtime::detail
