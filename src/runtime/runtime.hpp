#pragma once

// The asynchronous runtime: worker threads running Boost.Asio C++20 coroutines, plus a pool for blocking work.
//
//   runtime::Runtime rt;                                   // real clock, 2 workers, 4 blocking threads
//   auto handle = rt.spawn(upload_task(...));              // JoinHandle<T>
//   rt.spawn_detached(status_ticker(...));
//   // inside a task:
//   Result<T> r = co_await handle.join();                  // a task's exception arrives here as error text
//   auto bytes = co_await runtime::spawn_blocking([&] { return read_part(path); });   // Result<...>
//   // in main() and tests:
//   int n = rt.block_on(count_things());
//
// Every spawned task runs on its own strand, so one task never runs on two workers at once; tasks share
// nothing else implicitly. An exception that leaves a task or a blocking job never terminates the process:
// it becomes the join result's error ("boom"; callers add their context: "the recording task failed: boom").
// Runtime::current() is the runtime whose worker runs the caller (nullptr elsewhere).
//
// Compiler caution (g++ 12): a temporary of aggregate type made inside a co_await expression is destroyed
// twice. That covers a lambda WITH CAPTURES (`co_await f([ptr] {...})` double-releases `ptr`) and a braced
// struct (`co_await client.send(Request{...})` frees the request's strings twice); nested braces there may
// not even compile. Name the lambda, struct or awaitable first:
//   auto ready = [state] { ... };  co_await f(ready);
//   http::Request request{...};    co_await client.send(std::move(request));
// The same holds for boost::asio::async_initiate with a capturing initiation lambda: call it from a plain
// function that returns the awaitable, not from inside a coroutine's co_await. The awaitables this runtime
// hands out (join, recv, changed, acquire, lock) hold their shared state, not the handle they came from.

#include "common/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/detail/async_condition.hpp"
#include "runtime/detail/counted_executor.hpp"
#include "runtime/detail/pending_ops.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tandrel::runtime {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

struct RuntimeOptions {
    std::size_t workers = 2;
    std::size_t blocking_threads = 4;
};

namespace detail {

// An io_context whose queued handlers can be destroyed without running them once its threads have stopped. A
// task suspended when the runtime stops may own what owns the runtime (an application handle does): left in
// the queue until the context itself goes, the two would keep each other alive for ever.
class IoContext : public boost::asio::io_context {
public:
    using boost::asio::io_context::io_context;
    void destroy_queued() { shutdown(); }
};

// The text of an exception that escaped a task or job.
std::string describe_exception(std::exception_ptr error);
void report_detached_failure(const std::string& what);

template <typename T>
struct JoinState {
    std::shared_ptr<WaitPoint> point = WaitPoint::create();
    AsyncCondition done;
    std::optional<Result<T>> result;  // guarded by point->mutex()
    bool taken = false;
    bool abort_requested = false;
    // Owned by the task's completion handler, so it (and the strand inside its slot) goes with the task;
    // emitted only on `strand`.
    std::weak_ptr<boost::asio::cancellation_signal> abort_signal;
    // The task's strand while it runs (guarded by point->mutex()); let go when it ends, because a strand
    // must not outlive its runtime and join handles may.
    Executor strand;

    void finish(Result<T> outcome) {
        Executor released;
        {
            std::unique_lock lock(point->mutex());
            if (result || taken) return;
            result.emplace(std::move(outcome));
            released = std::move(strand);
            strand = Executor();
            point->notify_all();
        }
        done.notify_all();
    }
    bool aborted() {
        std::unique_lock lock(point->mutex());
        return abort_requested;
    }
    bool finished() {
        std::unique_lock lock(point->mutex());
        return finished_locked();
    }
    bool finished_locked() const { return result.has_value() || taken; }
};

// Tells the joiners of a task that ends without an outcome: its frame destroyed while suspended, or before it
// ever ran (a runtime shut down with the task still queued). It is a parameter of the task's frame, so it goes
// with that frame whether or not the frame was ever resumed.
template <typename T>
class DropReporter {
public:
    explicit DropReporter(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
    DropReporter(DropReporter&& other) noexcept : state_(std::move(other.state_)) {}
    DropReporter& operator=(DropReporter&&) = delete;
    ~DropReporter() {
        if (state_ && !state_->finished()) state_->finish(fail("the task was dropped when the runtime shut down"));
    }
    JoinState<T>& state() const noexcept { return *state_; }

private:
    std::shared_ptr<JoinState<T>> state_;
};

template <typename T>
Task<void> run_joined(Task<T> task, DropReporter<T> reporter) {
    JoinState<T>& state = reporter.state();
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state.finish(Result<void>{});
        } else {
            T value = co_await std::move(task);
            state.finish(Result<T>(std::move(value)));
        }
    } catch (...) {
        state.finish(state.aborted() ? fail("the task was aborted")
                                     : fail("{}", describe_exception(std::current_exception())));
    }
}

template <typename R>
struct FlattenResult {
    using type = R;
};
template <typename U>
struct FlattenResult<Result<U>> {
    using type = U;
};

}  // namespace detail

// The value type of spawn_blocking(f): f's result, or U when f answers Result<U>.
template <typename F>
using BlockingValue = typename detail::FlattenResult<std::invoke_result_t<F&>>::type;

template <typename T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    // The task's outcome: its value, or its exception's text, "the task was aborted", or
    // "the task was dropped when the runtime shut down". The outcome is handed out once.
    // The awaitable holds the task's shared state, not this handle: the handle may go (or move) meanwhile.
    Task<Result<T>> join() const { return join_state(state_); }

    // As join(), but none when `limit` passes first; the task keeps running.
    Task<std::optional<Result<T>>> join_for(Duration limit) const { return join_state_for(state_, limit); }

    // For plain threads (never a runtime worker): blocks until the task has finished.
    Result<T> join_blocking() {
        if (!state_) return fail("no task to join");
        {
            std::unique_lock lock(state_->point->mutex());
            state_->point->wait(lock, *current_clock(), [&] { return state_->finished_locked(); });
        }
        return take_from(*state_);
    }

    // Cancels the task at its current (or next) suspension; its outcome becomes "the task was aborted".
    void abort() {
        if (!state_) return;
        Executor strand;
        {
            std::unique_lock lock(state_->point->mutex());
            if (state_->finished_locked() || !state_->strand) return;
            state_->abort_requested = true;
            strand = state_->strand;
        }
        boost::asio::post(strand, [signal = state_->abort_signal] {
            if (auto alive = signal.lock()) alive->emit(boost::asio::cancellation_type::terminal);
        });
    }

    bool is_finished() const {
        if (!state_) return true;
        std::unique_lock lock(state_->point->mutex());
        return state_->finished_locked();
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    using State = detail::JoinState<T>;

    // The waits below capture a plain pointer (their frame's parameter keeps the state alive) and name
    // every awaitable before awaiting it: g++ 12 destroys a capturing lambda made inside a co_await twice.
    static Task<Result<T>> join_state(std::shared_ptr<State> state) {
        if (!state) co_return fail("no task to join");
        auto finished = [raw = state.get()] { return finished_now(*raw); };
        auto waiting = state->done.wait_until_ready(finished);
        co_await std::move(waiting);
        co_return take_from(*state);
    }

    static Task<std::optional<Result<T>>> join_state_for(std::shared_ptr<State> state, Duration limit) {
        if (!state) co_return std::optional<Result<T>>(fail("no task to join"));
        auto finished = [raw = state.get()] { return finished_now(*raw); };
        auto waiting = timeout(limit, state->done.wait_until_ready(finished));
        const bool in_time = co_await std::move(waiting);
        if (!in_time) co_return std::nullopt;
        co_return std::optional<Result<T>>(take_from(*state));
    }

    static bool finished_now(State& state) {
        std::unique_lock lock(state.point->mutex());
        return state.finished_locked();
    }

    static Result<T> take_from(State& state) {
        std::unique_lock lock(state.point->mutex());
        if (!state.result) return fail("the task's outcome was already taken");
        Result<T> out = std::move(*state.result);
        state.result.reset();
        state.taken = true;
        return out;
    }

    std::shared_ptr<detail::JoinState<T>> state_;
};

class Runtime {
public:
    explicit Runtime(std::shared_ptr<Clock> clock = real_clock(), RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime whose worker (or blocking thread) runs the caller; nullptr elsewhere.
    static Runtime* current() noexcept;

    Executor executor() const;
    const std::shared_ptr<Clock>& clock() const noexcept { return clock_; }

    template <typename T>
    JoinHandle<T> spawn(Task<T> task) {
        auto state = std::make_shared<detail::JoinState<T>>();
        auto strand = boost::asio::make_strand(counted_);
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        {
            std::unique_lock lock(state->point->mutex());
            state->strand = strand;
            state->abort_signal = signal;
        }
        auto slot = signal->slot();
        boost::asio::co_spawn(strand, detail::run_joined<T>(std::move(task), detail::DropReporter<T>(state)),
                              boost::asio::bind_cancellation_slot(slot, [signal](std::exception_ptr) {}));
        return JoinHandle<T>(state);
    }

    // Nobody joins: an exception is printed as a diagnostic ("task failed: {}").
    void spawn_detached(Task<void> task);

    // Runs `job` on the blocking pool; its value (or its exception's text) comes back as a Result.
    template <typename F>
    Task<Result<BlockingValue<F>>> spawn_blocking(F job) {
        return run_blocking(blocking_executor(), std::move(job));
    }

    // For main() and tests (never from a worker): runs `task` on the runtime and waits for its value;
    // its exception is rethrown here.
    template <typename T>
    T block_on(Task<T> task) {
        refuse_from_worker();
        using Value = detail::SelectValue<T>;
        std::promise<Value> promise;
        auto future = promise.get_future();
        boost::asio::co_spawn(boost::asio::make_strand(counted_), detail::select_branch(std::move(task)),
                              [&promise](std::exception_ptr error, std::optional<Value> value) {
                                  if (error) {
                                      promise.set_exception(error);
                                  } else {
                                      promise.set_value(std::move(*value));
                                  }
                              });
        if constexpr (std::is_void_v<T>) {
            future.get();
        } else {
            return future.get();
        }
    }

    // Stops the workers and the blocking pool and joins them; tasks still suspended are dropped.
    // Idempotent; the destructor calls it.
    void shutdown();

private:
    // Holds the pool's executor rather than the runtime, so the awaitable does not refer back to it.
    template <typename F>
    static Task<Result<BlockingValue<F>>> run_blocking(Executor pool, F job) {
        using Raw = std::invoke_result_t<F&>;
        using Value = BlockingValue<F>;
        auto [sender, receiver] = oneshot<Result<Value>>();
        boost::asio::post(pool, [job = std::move(job), sender = std::move(sender)]() mutable {
            sender.send(run_job<Raw, Value>(job));
        });
        auto answer = receiver.recv();
        auto outcome = co_await std::move(answer);
        if (!outcome) co_return fail("the blocking job was dropped");
        co_return std::move(*outcome);
    }

    template <typename Raw, typename Value, typename F>
    static Result<Value> run_job(F& job) {
        try {
            if constexpr (std::is_void_v<Raw>) {
                job();
                return Result<void>{};
            } else {
                return Result<Value>(job());
            }
        } catch (...) {
            return fail("{}", detail::describe_exception(std::current_exception()));
        }
    }

    Executor blocking_executor() const;
    void refuse_from_worker() const;

    friend std::shared_ptr<detail::PendingOps> detail::current_pending_ops();

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<detail::PendingOps> pending_;
    detail::IoContext io_;
    detail::CountedExecutor counted_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    detail::IoContext blocking_io_;
    detail::CountedExecutor blocking_counted_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> blocking_work_;
    std::vector<std::thread> blocking_threads_;
    std::once_flag shut_down_;
};

// Free forms for code that runs inside a task of some runtime (they use Runtime::current()).
template <typename T>
JoinHandle<T> spawn(Task<T> task) {
    return Runtime::current()->spawn(std::move(task));
}

inline void spawn_detached(Task<void> task) { Runtime::current()->spawn_detached(std::move(task)); }

template <typename F>
Task<Result<BlockingValue<F>>> spawn_blocking(F job) {
    return Runtime::current()->spawn_blocking(std::move(job));
}

}  // namespace tandrel::runtime
