#pragma once

// The detection thread: once a period (1 s in production) it lists the processes that run audio input,
// resolves them to call applications, feeds the tracker and calls the tick callback with the tick's
// events and applications. Its handle answers at any time whether an application holds the microphone.
//
//   auto poller = detection::poller::spawn_with(std::chrono::seconds(1), detection::system::list_input_processes,
//                                               [](const auto& events, const auto& apps) { ... });
//   poller.is_active("us.zoom.xos");
//
// The thread lives on the clock it was spawned with (the calling context's clock by default), so a test's
// virtual clock drives its ticks.

#include "common/result.hpp"
#include "detection/apps.hpp"
#include "detection/tracker.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tandrel::detection::poller {

using ProcessSource = std::function<Result<std::vector<apps::AudioProcess>>()>;
// Called on the detection thread after every tick whose process list could be read.
using TickCallback = std::function<void(const std::vector<tracker::MicEvent>& events,
                                        const std::vector<const apps::CallApp*>& apps)>;

// The call applications of the processes the source lists, in the source's order; an application with two
// processes is listed twice; processes of no application are dropped.
Result<std::vector<const apps::CallApp*>> active_apps(const ProcessSource& source);

namespace detail {
// The tracker shared by the handle and the thread.
struct SharedTracker {
    explicit SharedTracker(runtime::Duration grace) : tracker(grace) {}
    mutable std::mutex mutex;  // guards tracker
    tracker::MicTracker tracker;
};

// One tick of the detection thread: list, observe, call back; `failing` carries whether the previous tick
// could not list the processes. The thread runs it once a period; tests step it on virtual time.
void poll_tick(SharedTracker& shared, bool& failing, const ProcessSource& source, const TickCallback& on_tick,
               const runtime::Clock& clock);
}  // namespace detail

// Lives with the prompt state; releasing it stops and joins the thread.
class PollerHandle {
public:
    PollerHandle() = default;
    // A moved-from handle owns no thread: releasing it stops nothing.
    PollerHandle(PollerHandle&& other) noexcept;
    PollerHandle& operator=(PollerHandle&& other) noexcept;
    ~PollerHandle();

    // Whether the tracker holds the application: from its Took tick until its LetGo tick.
    bool is_active(std::string_view app_id) const;
    // Whether the tracker holds any application.
    bool any_active() const;

    // Stops the thread, wakes it from its wait and joins it. Calling it again does nothing.
    void shutdown();

private:
    friend PollerHandle spawn_with(runtime::Duration, ProcessSource, TickCallback, std::shared_ptr<runtime::Clock>);

    std::shared_ptr<detail::SharedTracker> shared_;
    std::optional<runtime::StopSource> stop_;
    std::optional<runtime::Thread<void>> thread_;
};

// Starts the detection thread with an empty tracker (grace 2 s). A thread that cannot be started stops the
// program with "failed to spawn thread".
PollerHandle spawn_with(runtime::Duration period, ProcessSource source, TickCallback on_tick,
                        std::shared_ptr<runtime::Clock> clock = runtime::current_clock());

}  // namespace tandrel::detection::poller
