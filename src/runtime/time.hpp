#pragma once

// Timers for tasks, on the clock of the runtime that runs the task (virtual in tests).
//
//   co_await runtime::sleep(std::chrono::milliseconds(100));
//   auto answer = co_await runtime::timeout(std::chrono::seconds(15), first_frame());   // none on time-out
//   auto every = runtime::interval(std::chrono::seconds(300));
//   for (;;) { co_await every.tick(); co_await run_pass(); }   // ticks at 0, 300, 600 ... s
//
// An Interval's first tick fires at once; a tick that is late (the previous pass ran longer than the period)
// fires at once and the next one is a full period after it: missed ticks are not made up.
// Cancelling (select, timeout, JoinHandle::abort) a sleeping task removes its timer.

#include "runtime/clock.hpp"
#include "runtime/select.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <variant>

namespace tandrel::runtime {

boost::asio::awaitable<void> sleep(Duration duration);
boost::asio::awaitable<void> sleep_until(Instant deadline);
// On a given clock rather than the calling context's.
boost::asio::awaitable<void> sleep_until_on(std::shared_ptr<Clock> clock, Instant deadline);

// The value of `task`, or none when `limit` passed first (the task is then cancelled).
template <typename T>
boost::asio::awaitable<std::optional<T>> timeout(Duration limit, boost::asio::awaitable<T> task) {
    auto winner = co_await select(std::move(task), sleep(limit));
    if (winner.index() == 0) co_return std::optional<T>(std::move(std::get<0>(winner)));
    co_return std::nullopt;
}

// For a task without a value: true when it finished within `limit`.
inline boost::asio::awaitable<bool> timeout(Duration limit, boost::asio::awaitable<void> task) {
    auto winner = co_await select(std::move(task), sleep(limit));
    co_return winner.index() == 0;
}

class Interval {
public:
    // First tick at `start`, then every `period` (period must be positive), on the creating context's clock.
    Interval(Instant start, Duration period);

    // Waits for the next tick and answers the time it fired.
    boost::asio::awaitable<Instant> tick();
    // The next tick comes a full period from now.
    void reset();
    Duration period() const noexcept { return period_; }

private:
    std::shared_ptr<Clock> clock_;
    Instant next_;
    Duration period_;
};

Interval interval(Duration period);
Interval interval_at(Instant start, Duration period);

}  // namespace tandrel::runtime
