#pragma once

// Dedicated named threads and the stop flag they wait on.
//
//   runtime::StopSource stop;                                  // on the caller's clock
//   auto poller = runtime::spawn_thread("detection-poller", [channel = stop.channel()] {
//       while (!channel.wait_for(std::chrono::seconds(1))) poll_once();   // true once stop is requested
//   });
//   if (!poller) return fail("could not start the poller: {}", poller.error());
//   stop.request_stop();
//   poller->join();                                            // or let the Thread go: it joins
//
// The OS name is cut to the 15 bytes Linux allows ("recording-encod"); the full name stays available through
// current_thread_name() for diagnostics. Failing to set the OS name does not fail the spawn. The thread runs
// on the spawner's clock (current_clock()), so a virtual clock wakes its waits. An exception that leaves the
// body is caught, printed ("thread {name} failed: {what}") and becomes join()'s error; it never terminates.

#include "common/result.hpp"
#include "runtime/clock.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace tandrel::runtime {

// The calling thread's full name ("" for a thread that was never named).
std::string current_thread_name();
// Names the calling thread: the full name for current_thread_name(), a cut one for the OS.
void set_current_thread_name(std::string name);
// The longest prefix of `name` of at most 15 bytes that does not split a UTF-8 character.
std::string os_thread_name(std::string_view name);

namespace detail {

// Runs on the new thread before and after its body: name, clock, and the virtual clock's bookkeeping.
void thread_started(const std::string& name, const std::shared_ptr<Clock>& clock);
void thread_finished();
void announce_thread_spawn(Clock& clock);
void cancel_thread_spawn(Clock& clock);
std::string describe_thread_exception(const std::string& name, std::exception_ptr error);

template <typename T>
struct ThreadOutcome {
    std::optional<Result<T>> result;
};

}  // namespace detail

template <typename T = void>
class Thread {
public:
    Thread() = default;
    Thread(std::string name, std::thread thread, std::shared_ptr<detail::ThreadOutcome<T>> outcome)
        : name_(std::move(name)), thread_(std::move(thread)), outcome_(std::move(outcome)) {}
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept {
        if (this != &other) {
            wait();
            name_ = std::move(other.name_);
            thread_ = std::move(other.thread_);
            outcome_ = std::move(other.outcome_);
        }
        return *this;
    }
    ~Thread() { wait(); }

    // Waits for the body to end: its value, or the text of the exception that left it. Once only.
    Result<T> join() {
        if (!outcome_) return fail("the thread {} was already joined", name_);
        wait();
        auto outcome = std::move(outcome_);
        if (!outcome->result) return fail("the thread {} ended without an outcome", name_);
        return std::move(*outcome->result);
    }

    bool joinable() const noexcept { return thread_.joinable(); }
    const std::string& name() const noexcept { return name_; }

private:
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

    std::string name_;
    std::thread thread_;
    std::shared_ptr<detail::ThreadOutcome<T>> outcome_;
};

template <typename F>
using ThreadValue = std::invoke_result_t<std::decay_t<F>&>;

// Starts `body` on a new thread named `name`; fails only when the thread cannot be created.
template <typename F>
Result<Thread<ThreadValue<F>>> spawn_thread(std::string name, std::shared_ptr<Clock> clock, F&& body) {
    using T = ThreadValue<F>;
    auto outcome = std::make_shared<detail::ThreadOutcome<T>>();
    detail::announce_thread_spawn(*clock);
    try {
        std::thread thread([name, clock, outcome, body = std::decay_t<F>(std::forward<F>(body))]() mutable {
            detail::thread_started(name, clock);
            try {
                if constexpr (std::is_void_v<T>) {
                    body();
                    outcome->result.emplace(Result<void>{});
                } else {
                    outcome->result.emplace(Result<T>(body()));
                }
            } catch (...) {
                outcome->result.emplace(fail("{}", detail::describe_thread_exception(name, std::current_exception())));
            }
            detail::thread_finished();
        });
        return Thread<T>(std::move(name), std::move(thread), std::move(outcome));
    } catch (const std::exception& error) {
        detail::cancel_thread_spawn(*clock);
        return fail("could not start the thread {}: {}", name, error.what());
    }
}

template <typename F>
Result<Thread<ThreadValue<F>>> spawn_thread(std::string name, F&& body) {
    return spawn_thread(std::move(name), current_clock(), std::forward<F>(body));
}

namespace detail {
struct StopState {
    std::shared_ptr<WaitPoint> point = WaitPoint::create();
    bool stopped = false;  // guarded by point->mutex()
};
}  // namespace detail

// The waiting end of a StopSource; copyable, for the thread that waits.
class StopChannel {
public:
    StopChannel() = default;
    StopChannel(std::shared_ptr<detail::StopState> state, std::shared_ptr<Clock> clock)
        : state_(std::move(state)), clock_(std::move(clock)) {}

    // Waits up to `duration` on the source's clock: true once stop was requested (or the source is gone),
    // false when the time passed.
    bool wait_for(Duration duration) const;
    bool wait_until(Instant deadline) const;
    // Waits without a deadline until stop is requested.
    void wait() const;
    bool stop_requested() const;

private:
    std::shared_ptr<detail::StopState> state_;
    std::shared_ptr<Clock> clock_;
};

// The stopping end; releasing it counts as a stop request, so a forgotten source never leaves a thread
// waiting forever.
class StopSource {
public:
    explicit StopSource(std::shared_ptr<Clock> clock = current_clock());
    // A moved-from source is empty: it stops nothing and reports no stop.
    StopSource(StopSource&& other) noexcept;
    StopSource& operator=(StopSource&& other) noexcept;
    ~StopSource();

    void request_stop();
    bool stop_requested() const;
    StopChannel channel() const;

private:
    std::shared_ptr<detail::StopState> state_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace tandrel::runtime
