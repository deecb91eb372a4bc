/*
 * Keeps the state of a simulated world under one mutex and moves it along a clock without a timer
 * of its own. Scenario steps wait in a list sorted by due time and are applied lazily, when a call
 * such as lock_now(), take_fault() or pump() finds them due. pump() then runs the areas'
 * deliveries one by one, and deliver_until_ended() repeats it, sleeping between due times on a
 * second mutex that guards a change counter and the end flag. The observer and the delivery jobs
 * run with neither mutex held.
 */
#include "platform/sim/core.hpp"

#include <algorithm>
#include <tuple>
#include <variant>

namespace tandrel::platform::sim {
namespace {

// The log keeps the latest calls only, so that a long demo run does not grow without end.
constexpr std::size_t call_log_limit = 1 << 16;

}  // namespace

Core::Core(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

// --- faults and the log

void Core::fail_next(Operation operation, std::int64_t status, std::optional<std::uint32_t> object,
                     std::optional<std::uint32_t> selector) {
    std::lock_guard lock(mutex_);
    faults_.add(operation, status, object, selector, false);
}

void Core::fail_every(Operation operation, std::int64_t status, std::optional<std::uint32_t> object,
                      std::optional<std::uint32_t> selector) {
    std::lock_guard lock(mutex_);
    faults_.add(operation, status, object, selector, true);
}

void Core::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<Call> Core::calls() const {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so the caller gets a snapshot that later calls do
    // not change.
    return {calls_.begin(), calls_.end()};
}

std::vector<Call> Core::calls_of(Operation operation) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> matching;
    for (const auto& call : calls_) {
        if (call.operation == operation) matching.push_back(call);
    }
    return matching;
}

void Core::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void Core::record(Call call) {
    std::lock_guard lock(mutex_);
    log_locked(std::move(call));
}

std::optional<std::int64_t> Core::take_fault(Operation operation, std::uint32_t object, std::uint32_t selector) {
    std::lock_guard lock(mutex_);
    apply_due_locked();
    return faults_.take(operation, object, selector);
}

void Core::log_locked(Call call) {
    calls_.push_back(std::move(call));
    // Trimming after the push holds the size at 65536: the 65537th call drops the oldest entry.
    if (calls_.size() > call_log_limit) calls_.pop_front();
}

void Core::set_call_observer(std::function<void(Operation)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void Core::observe(Operation operation) {
    std::function<void(Operation)> observer;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it can run after the lock is released: the observer may then call back
        // into the core, and replacing it from another thread does not destroy the function while
        // it runs.
        observer = observer_;
    }
    if (observer) observer(operation);
}

// --- the scenario

void Core::play(const Scenario& scenario) {
    std::lock_guard lock(mutex_);
    // Read once, so the steps keep their distances from one another however long the insertion
    // takes.
    const auto start = clock_->now();
    for (auto& step : scenario.ordered_steps()) {
        TimedStep timed{start + step.at, std::move(step.action)};
        // upper_bound places a new step after those already due at the same time, so equal steps
        // run in the order they were added. With steps due at 5, 10 and 10, another due at 10 goes
        // in at index 3.
        auto position = std::upper_bound(steps_.begin(), steps_.end(), timed.due,
                                         [](runtime::Instant due, const TimedStep& s) { return due < s.due; });
        steps_.insert(position, std::move(timed));
    }
    // Steps at offset zero take effect before play() returns.
    apply_due_locked();
    schedule_changed_locked();
}

void Core::apply_due() {
    std::lock_guard lock(mutex_);
    apply_due_locked();
}

Lock Core::lock_now() {
    Lock lock(mutex_);
    apply_due_locked();
    return lock;
}

std::size_t Core::steps_pending() const {
    std::lock_guard lock(mutex_);
    return steps_.size();
}

void Core::apply_due_locked() {
    if (steps_.empty()) return;
    const auto now = clock_->now();
    std::size_t applied = 0;
    // The list is sorted, so the first step still in the future ends the search. With steps due at
    // 10, 20 and 30 and the clock at 20, two are applied and then erased together.
    while (applied < steps_.size() && steps_[applied].due <= now) {
        apply_locked(steps_[applied].action);
        ++applied;
    }
    steps_.erase(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(applied));
}

void Core::apply_locked(const Action& action) {
    for (auto* area : areas_) {
        // The first area that accepts the action ends the search; an action that no area accepts
        // changes nothing.
        if (area->apply(action)) return;
    }
}

void Core::act(const Action& action) {
    std::lock_guard lock(mutex_);
    apply_locked(action);
}

void Core::process_gone_locked(std::int32_t pid) {
    for (auto* area : areas_) area->process_gone(pid);
}

// --- delivery

void Core::pump() {
    for (;;) {
        PumpJob delivery;
        {
            Lock lock(mutex_);
            apply_due_locked();
            // The clock is read again on each turn, so an item that falls due while a job runs is
            // delivered before pump() returns.
            const auto now = clock_->now();
            // The earliest due item of all areas: (time, area, kind, index).
            std::optional<std::tuple<runtime::Instant, std::size_t, int, std::size_t>> earliest;
            for (std::size_t a = 0; a < areas_.size(); ++a) {
                auto item = areas_[a]->earliest_due(now);
                if (!item) continue;
                // Tuples compare from left to right: at equal times the area that joined first
                // wins, then the lower kind, then the lower index.
                auto key = std::make_tuple(item->due, a, item->kind, item->index);
                if (!earliest || key < *earliest) earliest = key;
            }
            if (!earliest) return;
            const auto& [due, area, kind, index] = *earliest;
            // Taken under the same lock that found it, since the index could point at something
            // else once the lock is let go.
            delivery = areas_[area]->take_delivery(DueItem{due, kind, index});
        }
        if (delivery) {
            delivery();
            // Notifying under the lock keeps the wake-up from falling between a waiter's check in
            // wait_delivered() and its sleep.
            std::lock_guard lock(mutex_);
            delivered_.notify_all();
        }
    }
}

bool Core::delivering_elsewhere_locked() const {
    // The delivering thread itself gets false, because it would otherwise wait for deliveries that
    // only it can make.
    return delivering_thread_ && *delivering_thread_ != std::this_thread::get_id();
}

std::optional<runtime::Instant> Core::next_due_locked() {
    std::optional<runtime::Instant> next;
    if (!steps_.empty()) next = steps_.front().due;
    for (auto* area : areas_) {
        // Everything an area has scheduled is due by the end of time.
        auto item = area->earliest_due(runtime::Instant::max());
        if (item && (!next || item->due < *next)) next = item->due;
    }
    return next;
}

void Core::schedule_changed_locked() {
    std::lock_guard lock(schedule_point_->mutex());
    // A counter rather than a flag, so the sleeper only compares it with the value it saw and has
    // nothing to reset.
    ++schedule_changes_;
    schedule_point_->notify_all();
}

void Core::deliver_until_ended() {
    {
        std::lock_guard lock(mutex_);
        delivering_thread_ = std::this_thread::get_id();
    }
    // Runs on every way out, also when a job throws. Clearing the thread id makes
    // delivering_elsewhere_locked() false, which releases waiters whose deliveries will no longer
    // come from this thread.
    struct Leaving {
        Core& core;
        ~Leaving() {
            std::lock_guard lock(core.mutex_);
            core.delivering_thread_.reset();
            core.delivered_.notify_all();
        }
    } leaving{*this};
    for (;;) {
        // Read before pumping: a change made after this is seen by the wait below, one made before it by
        // the pump and the schedule read after it.
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(schedule_point_->mutex());
            if (deliveries_ended_) return;
            seen = schedule_changes_;
        }
        pump();
        std::optional<runtime::Instant> next;
        {
            std::lock_guard lock(mutex_);
            next = next_due_locked();
        }
        std::unique_lock lock(schedule_point_->mutex());
        // If the counter was 4 before the pump and is 5 now, the condition already holds and the
        // loop starts over without sleeping. With nothing scheduled, the deadline is the end of
        // time and only a change or the end wakes the thread.
        schedule_point_->wait_until(lock, *clock_, next.value_or(runtime::Instant::max()),
                                    [&] { return deliveries_ended_ || schedule_changes_ != seen; });
    }
}

void Core::end_deliveries() {
    std::lock_guard lock(schedule_point_->mutex());
    // Stays set for the life of the core, so a later deliver_until_ended() returns before
    // delivering anything.
    deliveries_ended_ = true;
    schedule_point_->notify_all();
}

}  // namespace tandrel::platform::sim
