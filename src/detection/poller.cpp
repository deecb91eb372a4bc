/*
 * Runs the microphone poll on its own thread and lets a handle query the result. Each tick lists
 * processes, maps them to application rows, updates the tracker under its mutex and then calls
 * back with the mutex released. The tracker is owned jointly by the handle and the thread, while
 * the stop source and the thread belong to the handle alone. Failures in listing or in the
 * callback end at the tick, so polling goes on.
 */
#include "detection/poller.hpp"

#include "detection/system.hpp"
#include "diagnostics/diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace tandrel::detection::poller {

namespace {

constexpr auto grace = std::chrono::seconds(2);

// Turns an exception from the source into an error result, so callers have one kind of failure to
// handle.
Result<std::vector<apps::AudioProcess>> list_guarded(const ProcessSource& source) {
    try {
        return source();
    } catch (const std::exception& error) {
        return fail("{}", error.what());
    } catch (...) {
        return fail("the process list failed");
    }
}

}  // namespace

Result<std::vector<const apps::CallApp*>> active_apps(const ProcessSource& source) {
    auto processes = list_guarded(source);
    if (!processes) return std::move(processes).error();
    std::vector<const apps::CallApp*> found;
    for (const auto& process : *processes) {
        if (const auto* app = apps::resolve_call_app(process, system::parent_process, system::responsible_process)) {
            found.push_back(app);
        }
    }
    return found;
}

// The exchange leaves empty optionals behind. A plain move would leave them engaged, and the old
// handle's shutdown would then act on moved-from objects.
PollerHandle::PollerHandle(PollerHandle&& other) noexcept
    : shared_(std::move(other.shared_)),
      stop_(std::exchange(other.stop_, std::nullopt)),
      thread_(std::exchange(other.thread_, std::nullopt)) {}

PollerHandle& PollerHandle::operator=(PollerHandle&& other) noexcept {
    if (this != &other) {
        // The thread this handle already runs must be stopped and joined before its members are
        // overwritten.
        shutdown();
        shared_ = std::move(other.shared_);
        stop_ = std::exchange(other.stop_, std::nullopt);
        thread_ = std::exchange(other.thread_, std::nullopt);
    }
    return *this;
}

PollerHandle::~PollerHandle() { shutdown(); }

bool PollerHandle::is_active(std::string_view app_id) const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return shared_->tracker.holds(app_id);
}

bool PollerHandle::any_active() const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return !shared_->tracker.empty();
}

void PollerHandle::shutdown() {
    // The stop request has to come before the join, which would otherwise wait for a loop that
    // keeps ticking.
    if (stop_) stop_->request_stop();
    if (thread_) {
        // Emptying the member before joining makes a second call find nothing to join.
        auto thread = std::move(*thread_);
        thread_.reset();
        (void)thread.join();  // the thread's own failure was printed where it happened
    }
}

namespace detail {

void poll_tick(SharedTracker& shared, bool& failing, const ProcessSource& source, const TickCallback& on_tick,
               const runtime::Clock& clock) {
    auto apps = active_apps(source);
    if (!apps) {
        // One line per run of failures; nobody is told that anything let go while we cannot see.
        if (!failing) diagnostics::write("could not list microphone users: {}", apps.error().message);
        // Returning here skips the tracker and the callback, so is_active keeps answering from the
        // last tick that could list processes.
        failing = true;
        return;
    }
    failing = false;
    std::vector<tracker::MicEvent> events;
    {
        // The lock covers only the update. Holding it during the callback would deadlock a
        // callback that asks the handle is_active, since the mutex is not recursive.
        std::lock_guard lock(shared.mutex);
        events = shared.tracker.observe(clock.now(), *apps);
    }
    try {
        if (on_tick) on_tick(events, *apps);
    } catch (const std::exception& error) {
        diagnostics::write("the microphone tick failed: {}", error.what());
    } catch (...) {
        diagnostics::write("the microphone tick failed");
    }
}

}  // namespace detail

namespace {

void poll_loop(const std::shared_ptr<detail::SharedTracker>& shared, const runtime::StopChannel& stop,
               runtime::Duration period, const ProcessSource& source, const TickCallback& on_tick,
               const runtime::Clock& clock) {
    // Lives across ticks, so three failed lists in a row print one line, and a success in between
    // allows a new one.
    bool failing = false;
    while (!stop.stop_requested()) {
        detail::poll_tick(*shared, failing, source, on_tick, clock);
        // The wait starts once the tick's work is done.
        if (stop.wait_for(period)) break;
    }
}

}  // namespace

PollerHandle spawn_with(runtime::Duration period, ProcessSource source, TickCallback on_tick,
                        std::shared_ptr<runtime::Clock> clock) {
    PollerHandle handle;
    handle.shared_ = std::make_shared<detail::SharedTracker>(grace);
    handle.stop_.emplace(clock);
    // The thread captures its own share of the tracker, a stop channel and the clock, and no
    // reference to the handle, so the handle can be moved while the thread runs.
    auto thread = runtime::spawn_thread(
        "mic-poller", clock,
        [shared = handle.shared_, stop = handle.stop_->channel(), period, source = std::move(source),
         on_tick = std::move(on_tick), clock] { poll_loop(shared, stop, period, source, on_tick, *clock); });
    if (!thread) {
        diagnostics::write("failed to spawn thread");
        std::abort();
    }
    handle.thread_.emplace(std::move(*thread));
    return handle;
}

}  // namespace tandrel::detection::poller
