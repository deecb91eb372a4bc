/*
 * Hands out counted permits to coroutines, with a lock built as the one-permit case. Owners,
 * waiters and permits share one SemaphoreState, so a permit can outlive the semaphore it came
 * from. Taking lowers the counter under its mutex; releasing raises it and then wakes waiters, who
 * compete for it again.
 */
#include "runtime/sync.hpp"

namespace tandrel::runtime {

namespace detail {

bool SemaphoreState::try_take() {
    std::unique_lock lock(mutex);
    if (available == 0) return false;
    --available;
    return true;
}

void SemaphoreState::give_back() {
    {
        // This inner scope unlocks before notifying, so a woken waiter can lock the mutex in
        // try_take. All are notified, but one returned permit satisfies one of them.
        std::unique_lock lock(mutex);
        ++available;
    }
    released.notify_all();
}

}  // namespace detail

namespace {

// The awaitables hold the shared state, not the Semaphore or AsyncMutex object; the closures capture a plain
// pointer and are named first (g++ 12 destroys a capturing lambda made inside a co_await twice).
boost::asio::awaitable<void> take_permit(std::shared_ptr<detail::SemaphoreState> state) {
    // The predicate has a side effect: returning true means the permit is already taken, so
    // nothing is decremented after the wait.
    auto taken = [raw = state.get()] { return raw->try_take(); };
    auto waiting = state->released.wait_until_ready(taken);
    co_await std::move(waiting);
}

boost::asio::awaitable<Permit> acquire_permit(std::shared_ptr<detail::SemaphoreState> state) {
    auto taking = take_permit(state);
    co_await std::move(taking);
    co_return Permit(std::move(state));
}

boost::asio::awaitable<AsyncMutexGuard> acquire_guard(std::shared_ptr<detail::SemaphoreState> state) {
    auto taking = take_permit(state);
    co_await std::move(taking);
    co_return AsyncMutexGuard(std::move(state));
}

}  // namespace

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // Gives back the permit held so far; overwriting state_ alone would lose it from the
        // count.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Permit::release() {
    // Moving state_ out first makes a second release, or the destructor after it, do nothing.
    if (auto state = std::move(state_)) state->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

boost::asio::awaitable<Permit> Semaphore::acquire() { return acquire_permit(state_); }

std::optional<Permit> Semaphore::try_acquire() {
    if (!state_->try_take()) return std::nullopt;
    return Permit(state_);
}

std::size_t Semaphore::available() const {
    std::unique_lock lock(state_->mutex);
    return state_->available;
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::SemaphoreState>(1)) {}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() { return acquire_guard(state_); }

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    if (!state_->try_take()) return std::nullopt;
    return AsyncMutexGuard(state_);
}

}  // namespace tandrel::runtime
