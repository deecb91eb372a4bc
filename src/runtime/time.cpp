/*
 * Suspends coroutines until a deadline and builds periodic ticks on top of that. Each sleep goes
 * through sleep_until_on, which picks a timer registered with the virtual clock or an asio steady
 * timer. A virtual sleep parks its completion handler in a shared object that the timer, a
 * cancellation or the pending-operation registry can reach. Interval keeps the next due time
 * between ticks and binds to the clock current at its construction.
 */
#include "runtime/time.hpp"

#include "runtime/detail/completion.hpp"
#include "runtime/detail/pending_ops.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>

namespace tandrel::runtime {

namespace {

// One parked sleep on a virtual clock. Exactly one of firing, cancelling or dropping wins the handler: the
// clock hands out a timer's callback at most once, and cancel_timer answers true at most once.
struct VirtualSleep {
    detail::WaitHandler handler;
    std::shared_ptr<detail::PendingOps> registry;
    std::atomic<std::uint64_t> registration{0};

    // Runs after the timer fired or was successfully cancelled, so the handler is moved out once.
    // The registry entry goes first, since the operation is no longer pending.
    void finish(boost::system::error_code error) {
        if (registry) registry->remove(registration.load());
        detail::complete_later(std::move(handler), error);
    }
};

// A plain function, not a coroutine: g++ 12 destroys an initiation lambda created inside a co_await
// expression twice.
boost::asio::awaitable<void> virtual_sleep_until(std::shared_ptr<VirtualClock> clock, Instant deadline) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [clock, deadline](auto handler) {
            // The slot must be read before the handler is moved away below.
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto sleep = std::make_shared<VirtualSleep>();
            sleep->handler = detail::WaitHandler(std::move(handler));
            sleep->registry = detail::current_pending_ops();
            // Registered before scheduling: a timer that fires at once must find its registration to remove.
            if (sleep->registry) {
                // The drop callback is created before schedule returns the timer's id, so both
                // share this holder, filled in afterwards.
                auto id = std::make_shared<std::atomic<VirtualClock::TimerId>>(0);
                // The reference is weak so that the registry does not prolong the sleep's life;
                // the scheduled callback holds the strong one.
                sleep->registration = sleep->registry->add([weak = std::weak_ptr<VirtualSleep>(sleep), clock, id] {
                    if (auto parked = weak.lock(); parked && clock->cancel_timer(id->load())) {
                        // Dropping destroys the handler without invoking it, so the sleeping
                        // coroutine is not resumed.
                        auto dropped = std::move(parked->handler);
                    }
                });
                id->store(clock->schedule(deadline, [sleep] { sleep->finish({}); }));
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<VirtualSleep>(sleep), clock, id](boost::asio::cancellation_type) {
                        if (auto parked = weak.lock(); parked && clock->cancel_timer(id->load())) {
                            // The awaiting coroutine resumes with this error, which use_awaitable
                            // turns into a thrown system_error.
                            parked->finish(boost::asio::error::operation_aborted);
                        }
                    });
                }
            } else {
                auto id = clock->schedule(deadline, [sleep] { sleep->finish({}); });
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<VirtualSleep>(sleep), clock, id](boost::asio::cancellation_type) {
                        if (auto parked = weak.lock(); parked && clock->cancel_timer(id)) {
                            parked->finish(boost::asio::error::operation_aborted);
                        }
                    });
                }
            }
        },
        boost::asio::use_awaitable);
}

boost::asio::awaitable<void> real_sleep_until(Instant deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// Not a coroutine, so the deadline is fixed at the call: a 2 s sleep created at 10 s and awaited
// at 11 s still ends at 12 s.
boost::asio::awaitable<void> sleep(Duration duration) {
    auto clock = current_clock();
    const Instant deadline = clock->now() + duration;
    return sleep_until_on(std::move(clock), deadline);
}

boost::asio::awaitable<void> sleep_until(Instant deadline) { return sleep_until_on(current_clock(), deadline); }

boost::asio::awaitable<void> sleep_until_on(std::shared_ptr<Clock> clock, Instant deadline) {
    auto virtual_clock = std::dynamic_pointer_cast<VirtualClock>(clock);
    if (virtual_clock) return virtual_sleep_until(std::move(virtual_clock), deadline);
    return real_sleep_until(deadline);
}

// The first tick is due at start itself, not one period later. A zero or negative period would
// never move the schedule forward.
Interval::Interval(Instant start, Duration period) : clock_(current_clock()), next_(start), period_(period) {
    if (period <= Duration::zero()) throw std::invalid_argument("an interval needs a positive period");
}

boost::asio::awaitable<Instant> Interval::tick() {
    // A due or overdue tick returns without suspending. If the sleep throws, next_ is unchanged
    // and the same tick stays due.
    if (clock_->now() < next_) co_await sleep_until_on(clock_, next_);
    const Instant scheduled = next_;
    const Instant now = clock_->now();
    // A tick noticeably behind its schedule restarts the schedule from now instead of bursting to catch up.
    constexpr Duration late_tolerance = std::chrono::milliseconds(5);
    // With a 100 ms period and a tick due at 1000 ms, waking at 1003 keeps the grid (next 1100),
    // while waking at 1020 restarts it (next 1120). Exactly 5 ms late still keeps the grid.
    next_ = now > scheduled + late_tolerance ? now + period_ : scheduled + period_;
    co_return now;
}

// Discards the tick that was due and puts the next one a full period from now.
void Interval::reset() { next_ = clock_->now() + period_; }

// Starting at the present makes the first tick complete at once.
Interval interval(Duration period) { return Interval(current_clock()->now(), period); }

Interval interval_at(Instant start, Duration period) { return Interval(start, period); }

}  // namespace tandrel::runtime
