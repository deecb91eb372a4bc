#pragma once

// Limits and exclusion for tasks (never block a worker thread on a std::mutex across a co_await).
//
//   runtime::Semaphore uploads(2);
//   auto permit = co_await uploads.acquire();      // released when `permit` goes
//   if (auto p = uploads.try_acquire()) { ... }
//
//   runtime::AsyncMutex refresh_lock;
//   auto guard = co_await refresh_lock.lock();     // single-flight: the second caller waits, then sees the
//                                                  // first caller's fresh result and does not repeat it

#include "runtime/detail/async_condition.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tandrel::runtime {

namespace detail {
struct SemaphoreState {
    std::mutex mutex;
    AsyncCondition released;
    std::size_t available;  // guarded by mutex
    explicit SemaphoreState(std::size_t permits) : available(permits) {}
    bool try_take();
    void give_back();
};
}  // namespace detail

class Permit {
public:
    Permit() = default;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    // Gives the permit back now; a released permit is empty.
    void release();
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);

    boost::asio::awaitable<Permit> acquire();
    std::optional<Permit> try_acquire();
    std::size_t available() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

// Holds the AsyncMutex until released or destroyed.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    explicit AsyncMutexGuard(std::shared_ptr<detail::SemaphoreState> state) : permit_(std::move(state)) {}
    void unlock() { permit_.release(); }
    explicit operator bool() const noexcept { return static_cast<bool>(permit_); }

private:
    Permit permit_;
};

class AsyncMutex {
public:
    AsyncMutex();

    boost::asio::awaitable<AsyncMutexGuard> lock();
    std::optional<AsyncMutexGuard> try_lock();

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tandrel::runtime
