/*
 * Supplies the real-time clock, the per-thread choice of clock and the wait points on which
 * threads block. A wait on a wait point ends in block_until of the clock passed in, so that clock
 * decides how time passes. Each thread also lists the clocks to which it owes a finished unit of
 * work, paid back by release_owed_work or when the thread ends.
 */
#include "runtime/clock.hpp"

#include "runtime/detail/thread_context.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace tandrel::runtime {

namespace {

thread_local std::shared_ptr<Clock> t_clock;

// Released when the thread ends, so a thread that dies without waiting again never blocks settling.
struct OwedWork {
    std::vector<std::shared_ptr<Clock>> clocks;
    ~OwedWork() { release(); }
    void release() {
        // The list is emptied first, so a unit is given back once even when the thread's end
        // follows an explicit release.
        auto owed = std::move(clocks);
        clocks.clear();
        for (auto& clock : owed) clock->work_finished();
    }
};
thread_local OwedWork t_owed;

}  // namespace

class RealClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    UtcTime utc_now() const override { return std::chrono::system_clock::now(); }

protected:
    bool block_until(WaitPoint& point, std::unique_lock<std::mutex>& lock, Instant deadline,
                     const std::function<bool()>& ready) override {
        // Without a deadline only ready() can end the wait, so the answer is true.
        if (deadline == Instant::max()) {
            point.cv_.wait(lock, ready);
            return true;
        }
        return point.cv_.wait_until(lock, deadline, ready);
    }
};

std::shared_ptr<Clock> real_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

void Clock::sleep_for(Duration duration) { sleep_until(now() + duration); }

void Clock::sleep_until(Instant deadline) {
    auto point = WaitPoint::create();
    std::unique_lock lock(point->mutex());
    // The point is private to this call and ready() never holds, so only the deadline ends the
    // wait.
    point->wait_until(lock, *this, deadline, [] { return false; });
}

std::shared_ptr<WaitPoint> WaitPoint::create() { return std::make_shared<WaitPoint>(); }

void WaitPoint::notify_all() {
    for (Sleeper* sleeper : sleepers_) {
        // A sleeper already marked is not counted again. Its work is counted before the thread
        // runs, so a clock that tracks work does not look idle in between.
        if (!sleeper->woken) {
            sleeper->woken = true;
            sleeper->clock->work_started();
        }
    }
    cv_.notify_all();
}

bool WaitPoint::wait_until(std::unique_lock<std::mutex>& lock, Clock& clock, Instant deadline,
                           const std::function<bool()>& ready) {
    return clock.block_until(*this, lock, deadline, ready);
}

bool WaitPoint::wait_for(std::unique_lock<std::mutex>& lock, Clock& clock, Duration duration,
                         const std::function<bool()>& ready) {
    const Instant now = clock.now();
    // Guards the addition against overflow: with now at 5 s, Duration::max() exceeds the time
    // left, so the deadline becomes Instant::max() and the wait has none.
    const Instant deadline = duration >= Instant::max() - now ? Instant::max() : now + duration;
    return clock.block_until(*this, lock, deadline, ready);
}

void WaitPoint::wait(std::unique_lock<std::mutex>& lock, Clock& clock, const std::function<bool()>& ready) {
    clock.block_until(*this, lock, Instant::max(), ready);
}

std::shared_ptr<Clock> current_clock() {
    if (t_clock) return t_clock;
    return real_clock();
}

ClockScope::ClockScope(std::shared_ptr<Clock> clock) : previous_(detail::exchange_thread_clock(std::move(clock))) {}

// The previous clock may be null, which brings back the real clock. Nested scopes must end in
// reverse order on the thread that made them.
ClockScope::~ClockScope() { detail::exchange_thread_clock(std::move(previous_)); }

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds real_timeout) {
    const auto deadline = std::chrono::steady_clock::now() + real_timeout;
    for (;;) {
        if (predicate()) return true;
        // Timed in real time even under a virtual clock; the last check catches a predicate that
        // came true just before the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

namespace detail {

std::shared_ptr<Clock> exchange_thread_clock(std::shared_ptr<Clock> clock) {
    return std::exchange(t_clock, std::move(clock));
}

void owe_work(Clock& clock) {
    // A clock not owned by a shared_ptr cannot be kept alive for the thread; give the unit back at once.
    if (auto owner = clock.weak_from_this().lock()) {
        t_owed.clocks.push_back(std::move(owner));
    } else {
        clock.work_finished();
    }
}

void release_owed_work() { t_owed.release(); }

}  // namespace detail

}  // namespace tandrel::runtime
