#pragma once

// What every area of the simulated host shares: the clock, the one lock over the whole world, the call log,
// the fault plan, the scenario being played and the list of areas. An area (processes.hpp, audio_objects.hpp,
// windows.hpp, ...) keeps its part of the world under the lock, answers its operations through operate() or
// answer() below, and joins the core so that it hears of scenario actions, of processes that exit and of
// pump()'s turns. See README.md in this folder for adding one.

#include "platform/sim/operation.hpp"
#include "platform/sim/scenario.hpp"
#include "runtime/clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tandrel::platform::sim {

using Lock = std::unique_lock<std::mutex>;

// Faults planned for the next, or every, call of an operation; object and selector narrow the match.
template <typename Fault>
class FaultPlan {
public:
    void add(Operation operation, Fault fault, std::optional<std::uint32_t> object,
             std::optional<std::uint32_t> selector, bool every) {
        entries_.push_back(Entry{operation, std::move(fault), object, selector, every});
    }

    // The first fault that matches the call; one planned for the next call only is used up.
    std::optional<Fault> take(Operation operation, std::uint32_t object = 0, std::uint32_t selector = 0) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->operation != operation) continue;
            if (it->object && *it->object != object) continue;
            if (it->selector && *it->selector != selector) continue;
            Fault fault = it->fault;
            if (!it->every) entries_.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    void clear() { entries_.clear(); }

private:
    struct Entry {
        Operation operation;
        Fault fault;
        std::optional<std::uint32_t> object;
        std::optional<std::uint32_t> selector;
        bool every;
    };
    std::vector<Entry> entries_;
};

// Work that pump() hands out, run with no lock held (it may take the lock itself afterwards).
using PumpJob = std::function<void()>;

// When a delivery is due, and its place among others due at the same time: areas in the order they joined,
// then the area's own kind and index.
struct DueItem {
    runtime::Instant due;
    int kind = 0;
    std::size_t index = 0;
};

// One part of the world. Every hook runs with the lock held.
class Area {
public:
    virtual ~Area() = default;

    // Takes a scenario action of this area; false when it is another area's.
    virtual bool apply(const Action& /*action*/) { return false; }
    // A process has gone from the table.
    virtual void process_gone(std::int32_t /*pid*/) {}
    // The earliest delivery of this area due by `now`, if any.
    virtual std::optional<DueItem> earliest_due(runtime::Instant /*now*/) { return std::nullopt; }
    // Takes the delivery found by earliest_due() off the area's schedule, to be run without the lock.
    virtual PumpJob take_delivery(const DueItem& /*item*/) { return {}; }
};

class Core {
public:
    explicit Core(std::shared_ptr<runtime::Clock> clock);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }
    std::mutex& mutex() const { return mutex_; }

    // The fault plan: the given status (for proc_pidinfo and the responsible-process query, the given
    // answer) for the next call, or every call, of an operation; object and selector narrow the match.
    void fail_next(Operation operation, std::int64_t status, std::optional<std::uint32_t> object = {},
                   std::optional<std::uint32_t> selector = {});
    void fail_every(Operation operation, std::int64_t status, std::optional<std::uint32_t> object = {},
                    std::optional<std::uint32_t> selector = {});
    void clear_faults();

    // The call log.
    std::vector<Call> calls() const;
    std::vector<Call> calls_of(Operation operation) const;
    void clear_calls();
    // Logs a call, and takes the fault planned for one, from outside an operation.
    void record(Call call);
    std::optional<std::int64_t> take_fault(Operation operation, std::uint32_t object, std::uint32_t selector);

    // Plays a scenario from now on the host's clock; may be called again to add more.
    void play(const Scenario& scenario);
    // Applies the actions that are due; every call into the host does this first.
    void apply_due();
    // The lock, taken after the due actions are applied: the world as it stands now.
    Lock lock_now();
    std::size_t steps_pending() const;

    // Called on the calling thread, with no lock held, as each CoreAudio hardware call begins.
    void set_call_observer(std::function<void(Operation)> observer);

    // Delivers, in time order, everything every area has due by the clock's current time.
    void pump();

    // Delivers on the calling thread as each item falls due on the clock, until end_deliveries(), the way
    // the system's own audio and capture threads would. Between items the thread sleeps until the next
    // delivery or scenario step is due, and with nothing scheduled until something is: a host at rest costs
    // no wake-ups.
    void deliver_until_ended();
    // Ends deliver_until_ended(), also one that has not begun yet; from any thread.
    void end_deliveries();

    // --- for the areas

    // Registers an area: it hears of actions, exits and pump turns from now on. The host's areas join as it
    // is built, before anything can call into it.
    void join(Area& area) { areas_.push_back(&area); }

    // One call into the host, as every operation makes it: the observer hears of a hardware call as it
    // begins (with no lock held); then, under the lock, the due actions are applied, `body(lock, call)`
    // answers and may fill in the call's result, object or text, and the call is logged. `call` comes in
    // with what is known before the body runs.
    template <typename Body>
    auto operate(Call call, Body&& body) {
        if (is_hardware_call(call.operation)) observe(call.operation);
        Lock lock(mutex_);
        apply_due_locked();
        auto answer = body(lock, call);
        log_locked(std::move(call));
        return answer;
    }

    // The calls that answer a status or a number: the planned fault is the answer, else the body's; either
    // is logged as the call's result.
    template <typename Answer, typename Body>
    Answer answer(Call call, Body&& body) {
        return operate(std::move(call), [&](Lock& lock, Call& c) {
            Answer result{};
            if (auto fault = faults_.take(c.operation, c.object, c.selector)) {
                result = static_cast<Answer>(*fault);
            } else {
                result = body(lock, c);
            }
            c.result = static_cast<std::int64_t>(result);
            return result;
        });
    }

    // With the lock held: applies an action as a scenario would, through the area it belongs to.
    void apply_locked(const Action& action);
    // With the lock held: tells every area that the process is gone.
    void process_gone_locked(std::int32_t pid);
    // With the lock held: a delivery was armed (a stream or IO procedure started, an output added, a
    // setting changed), so a thread sleeping in deliver_until_ended() must look at the schedule again.
    void schedule_changed_locked();
    // With the lock held, on stopping a source: waits, the lock let go meanwhile, until `caught_up` holds
    // or no other thread delivers. A device that falls behind still hands over what it captured before the
    // stop, late; a thread of deliver_until_ended() does that here. Where the caller pumps for itself (or is
    // the delivering thread), nothing is waited for.
    template <typename Predicate>
    void wait_delivered(Lock& lock, Predicate caught_up) {
        delivered_.wait(lock, [&] { return caught_up() || !delivering_elsewhere_locked(); });
    }
    // Applies one action now, under the lock: the test's own changes of the world take this path.
    void act(const Action& action);

private:
    struct TimedStep {
        runtime::Instant due;
        Action action;
    };

    void observe(Operation operation);
    bool delivering_elsewhere_locked() const;
    void apply_due_locked();
    void log_locked(Call call);
    // The earliest time anything is scheduled: a delivery of any area or a scenario step.
    std::optional<runtime::Instant> next_due_locked();

    std::shared_ptr<runtime::Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<Area*> areas_;
    FaultPlan<std::int64_t> faults_;
    std::deque<Call> calls_;
    std::vector<TimedStep> steps_;  // ordered by due time
    std::function<void(Operation)> observer_;
    // The thread in deliver_until_ended(), while one is; told of every delivery made.
    std::optional<std::thread::id> delivering_thread_;
    std::condition_variable delivered_;
    // Where deliver_until_ended() sleeps. Its mutex is taken after mutex_, never before it.
    std::shared_ptr<runtime::WaitPoint> schedule_point_ = runtime::WaitPoint::create();
    std::uint64_t schedule_changes_ = 0;  // guarded by schedule_point_'s mutex
    bool deliveries_ended_ = false;       // guarded by schedule_point_'s mutex
};

}  // namespace tandrel::platform::sim
