#include "runtime/runtime.hpp"

#include "runtime/detail/thread_context.hpp"
#include "runtime/thread.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tandrel::runtime {

namespace {
thread_local Runtime* t_runtime = nullptr;

// A worker or blocking thread: it belongs to `runtime` and reads its clock.
void enter_runtime_thread(Runtime* runtime, const std::shared_ptr<Clock>& clock, std::string name) {
    t_runtime = runtime;
    detail::exchange_thread_clock(clock);
    set_current_thread_name(std::move(name));
}

void run_until_stopped(boost::asio::io_context& io) {
    // Handlers never throw out of a coroutine (co_spawn catches), but a raw posted function might: keep the
    // worker alive and say what happened rather than terminating the process.
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            diagnostics::write("runtime: a handler failed: {}", detail::describe_exception(std::current_exception()));
        }
    }
}
}  // namespace

namespace detail {

std::string describe_exception(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
        return "unknown failure";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void report_detached_failure(const std::string& what) { diagnostics::write("task failed: {}", what); }

std::shared_ptr<PendingOps> current_pending_ops() { return t_runtime ? t_runtime->pending_ : nullptr; }

std::uint64_t PendingOps::add(std::function<void()> drop) {
    std::unique_lock lock(mutex_);
    const auto id = ++next_id_;
    ops_.emplace(id, std::move(drop));
    return id;
}

void PendingOps::remove(std::uint64_t id) {
    std::function<void()> removed;
    std::unique_lock lock(mutex_);
    auto found = ops_.find(id);
    if (found == ops_.end()) return;
    removed = std::move(found->second);
    ops_.erase(found);
    lock.unlock();
}

void PendingOps::drop_all() {
    // Dropping a frame may release other parked operations (which then remove themselves): repeat until empty.
    for (;;) {
        std::unordered_map<std::uint64_t, std::function<void()>> ops;
        {
            std::unique_lock lock(mutex_);
            ops.swap(ops_);
        }
        if (ops.empty()) return;
        for (auto& [id, drop] : ops) drop();
    }
}

}  // namespace detail

Runtime::Runtime(std::shared_ptr<Clock> clock, RuntimeOptions options)
    : clock_(std::move(clock)),
      pending_(std::make_shared<detail::PendingOps>()),
      io_(static_cast<int>(std::max<std::size_t>(options.workers, 1))),
      counted_(io_.get_executor(), clock_.get()),
      work_(std::in_place, io_.get_executor()),
      blocking_counted_(blocking_io_.get_executor(), clock_.get()),
      blocking_work_(std::in_place, blocking_io_.get_executor()) {
    const auto workers = std::max<std::size_t>(options.workers, 1);
    const auto blocking = std::max<std::size_t>(options.blocking_threads, 1);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this, i] {
            enter_runtime_thread(this, clock_, fmt::format("runtime-worker-{}", i));
            run_until_stopped(io_);
        });
    }
    for (std::size_t i = 0; i < blocking; ++i) {
        blocking_threads_.emplace_back([this, i] {
            enter_runtime_thread(this, clock_, fmt::format("runtime-blocking-{}", i));
            run_until_stopped(blocking_io_);
        });
    }
}

Runtime::~Runtime() {
    shutdown();
    // Frames parked outside Asio's queues go before the io_contexts, whose queues they may still post to.
    pending_->drop_all();
}

Runtime* Runtime::current() noexcept { return t_runtime; }

Executor Runtime::executor() const { return counted_; }

Executor Runtime::blocking_executor() const { return blocking_counted_; }

void Runtime::spawn_detached(Task<void> task) {
    boost::asio::co_spawn(boost::asio::make_strand(counted_), std::move(task), [](std::exception_ptr error) {
        if (error) detail::report_detached_failure(detail::describe_exception(error));
    });
}

void Runtime::refuse_from_worker() const {
    if (t_runtime == this) {
        diagnostics::write("runtime: block_on called from one of the runtime's own threads");
        std::abort();
    }
}

void Runtime::shutdown() {
    std::call_once(shut_down_, [this] {
        work_.reset();
        blocking_work_.reset();
        io_.stop();
        blocking_io_.stop();
        for (auto& worker : workers_) {
            if (worker.get_id() == std::this_thread::get_id()) {
                diagnostics::write("runtime: shut down from one of its own workers");
                std::abort();
            }
            worker.join();
        }
        for (auto& thread : blocking_threads_) thread.join();
        pending_->drop_all();
        // Nothing runs any more: the tasks still queued are dropped now, with whatever they hold.
        io_.destroy_queued();
        blocking_io_.destroy_queued();
        pending_->drop_all();
    });
}

}  // namespace tandrel::runtime
