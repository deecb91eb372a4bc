#pragma once

// Time for the whole program: every timer, interval, timeout and waiting thread reads one Clock.
//
//   auto clock = runtime::real_clock();                 // production
//   auto clock = runtime::VirtualClock::create();       // tests: time moves only when the test says so
//   runtime::Runtime rt(clock);
//   auto task = rt.spawn(poll_every_second());
//   clock->advance(std::chrono::seconds(900));          // fires every due timer in order, no real waiting
//
// Code that is not a task (a dedicated thread) blocks through a WaitPoint or the StopChannel of
// "runtime/thread.hpp"; both wake when virtual time passes their deadline. `current_clock()` is the clock
// of the calling context: the runtime's clock on its workers, the spawner's clock on a thread started with
// `spawn_thread`, the clock of an enclosing `ClockScope`, else the real clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tandrel::runtime {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;

class WaitPoint;

class Clock : public std::enable_shared_from_this<Clock> {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual UtcTime utc_now() const = 0;
    virtual bool is_virtual() const noexcept { return false; }

    // Blocks the calling thread (never a runtime task: tasks use runtime::sleep) for this clock's time.
    void sleep_for(Duration duration);
    void sleep_until(Instant deadline);

    // Bookkeeping of in-flight work, so a virtual clock knows when woken work has quiesced. The runtime's
    // executors, blocking pool and threads call these; a real clock ignores them.
    virtual void work_started() noexcept {}
    virtual void work_finished() noexcept {}

protected:
    friend class WaitPoint;
    // Waits on `point` (whose mutex `lock` holds) until `ready()` or `deadline` on this clock.
    virtual bool block_until(WaitPoint& point, std::unique_lock<std::mutex>& lock, Instant deadline,
                             const std::function<bool()>& ready) = 0;
};

// The process's real time (std::chrono::steady_clock and system_clock).
std::shared_ptr<Clock> real_clock();

// Time that moves only through advance()/advance_to(). `advance` steps through every due deadline in order
// (task timers of every runtime on this clock and deadlines of blocked threads); after each step it waits,
// for a bounded real time, until the work it woke has quiesced (tasks suspended again, woken threads
// waiting again), so work scheduled by woken work inside the advanced span also fires, in order.
// Real I/O (sockets) is not counted: use `wait_until` below for it.
class VirtualClock final : public Clock {
public:
    // 2024-01-01T00:00:00Z; any fixed point keeps tests reproducible.
    static constexpr std::int64_t default_utc_start_seconds = 1704067200;

    static std::shared_ptr<VirtualClock> create(
        UtcTime utc_start = UtcTime{std::chrono::seconds(default_utc_start_seconds)});

    explicit VirtualClock(UtcTime utc_start);
    ~VirtualClock() override;

    Instant now() const override;
    UtcTime utc_now() const override;
    bool is_virtual() const noexcept override { return true; }

    void advance(Duration duration);
    void advance_to(Instant target);
    // Waits (bounded real time) until no counted work is in flight; false if it did not settle in time.
    // The calling thread (and advance's) never counts as work in flight, even if the clock woke it earlier.
    bool settle();
    // How long settle() waits in real time before giving up (default 10 s).
    void set_settle_limit(std::chrono::milliseconds limit);

    // Number of task timers not yet fired (for tests that check nothing is left scheduled).
    std::size_t pending_timers() const;
    // Number of threads blocked on this clock with a deadline (tests wait for a thread to be waiting
    // before they advance, when the thread was not started with spawn_thread).
    std::size_t waiting_threads() const;

    // Task timers (used by runtime::sleep): `fire` runs once on the advancing thread, or at once when the
    // deadline is not in the future. cancel_timer answers true when it removed a timer that had not fired.
    using TimerId = std::uint64_t;
    TimerId schedule(Instant deadline, std::function<void()> fire);
    bool cancel_timer(TimerId id);

    void work_started() noexcept override;
    void work_finished() noexcept override;

protected:
    bool block_until(WaitPoint& point, std::unique_lock<std::mutex>& lock, Instant deadline,
                     const std::function<bool()>& ready) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where a dedicated thread blocks: the mutex guards its owner's state, and whoever changes that state calls
// notify_all() with the mutex held. Keep it in a std::shared_ptr (create()): a virtual clock may still reach
// it while waking a thread.
class WaitPoint : public std::enable_shared_from_this<WaitPoint> {
public:
    static std::shared_ptr<WaitPoint> create();

    std::mutex& mutex() noexcept { return mutex_; }

    // With the lock on mutex() held: wakes every thread blocked here.
    void notify_all();

    // With `lock` holding mutex(): blocks until `ready()` holds or `deadline` passes on `clock`;
    // answers ready(). Instant::max() waits without a deadline.
    bool wait_until(std::unique_lock<std::mutex>& lock, Clock& clock, Instant deadline,
                    const std::function<bool()>& ready);
    bool wait_for(std::unique_lock<std::mutex>& lock, Clock& clock, Duration duration,
                  const std::function<bool()>& ready);
    void wait(std::unique_lock<std::mutex>& lock, Clock& clock, const std::function<bool()>& ready);

    WaitPoint() = default;
    WaitPoint(const WaitPoint&) = delete;
    WaitPoint& operator=(const WaitPoint&) = delete;

private:
    friend class VirtualClock;
    friend class RealClock;
    struct Sleeper {
        std::uint64_t id;
        Clock* clock;
        bool woken = false;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Sleeper*> sleepers_;  // guarded by mutex_
};

// The clock of the calling context (see the top of this file).
std::shared_ptr<Clock> current_clock();

// Makes `clock` the calling thread's clock while it lives (tests, and threads not started by spawn_thread).
class ClockScope {
public:
    explicit ClockScope(std::shared_ptr<Clock> clock);
    ~ClockScope();
    ClockScope(const ClockScope&) = delete;
    ClockScope& operator=(const ClockScope&) = delete;

private:
    std::shared_ptr<Clock> previous_;
};

// Test helper: polls `predicate` in real time until it holds or `real_timeout` passes; answers whether it held.
bool wait_until(const std::function<bool()>& predicate,
                std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

}  // namespace tandrel::runtime
