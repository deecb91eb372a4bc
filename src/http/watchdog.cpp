/*
 * Ends an exchange that has gone quiet or run too long: run() sleeps until the nearer of two
 * deadlines, then works them out again, because touch() may have moved the idle one meanwhile.
 */
#include "http/watchdog.hpp"

#include "runtime/time.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tandrel::http {

Watchdog::Watchdog(std::shared_ptr<runtime::Clock> clock, runtime::Duration idle_limit,
                   std::optional<runtime::Duration> time_limit)
    : clock_(std::move(clock)), idle_limit_(idle_limit), time_limit_(time_limit) {
    started_ = clock_->now();
    last_activity_ = started_;
}

void Watchdog::touch() { last_activity_ = clock_->now(); }

void Watchdog::arm(std::function<void()> abort) { abort_ = std::move(abort); }

boost::asio::awaitable<void> Watchdog::run() {
    for (;;) {
        auto now = clock_->now();
        auto idle_due = last_activity_ + idle_limit_;
        auto due = idle_due;
        if (time_limit_) due = std::min(due, started_ + *time_limit_);
        if (now >= due) {
            // The whole-exchange limit is the one named when both have passed.
            if (time_limit_ && now >= started_ + *time_limit_) {
                reason_ = fmt::format("timed out: the time limit of {} was reached", describe_duration(*time_limit_));
            } else {
                reason_ = fmt::format("timed out: no bytes moved for {}", describe_duration(idle_limit_));
            }
            // Null after disarm(): the reason is still kept, but nothing is closed.
            if (abort_) abort_();
            co_return;
        }
        // With a 120 s idle limit and a byte at 50 s, waking at 120 s finds the deadline at 170 s
        // and sleeps again.
        co_await runtime::sleep_until(due);
    }
}

std::string describe_duration(runtime::Duration duration) {
    using namespace std::chrono;
    // Fractions of a millisecond are dropped, so 900 µs reads "0 s".
    auto ms = duration_cast<milliseconds>(duration).count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    if (ms >= 1000) return fmt::format("{} s", static_cast<double>(ms) / 1000.0);
    return fmt::format("{} ms", ms);
}

}  // namespace tandrel::http
