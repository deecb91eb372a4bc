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
        std::unique_lock lock(mutex);
        ++available;
    }
    released.notify_all();
}

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Permit::release() {
    if (auto state = std::move(state_)) state->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

boost::asio::awaitable<Permit> Semaphore::acquire() {
    auto state = state_;
    co_await state->released.wait_until_ready([&] { return state->try_take(); });
    co_return Permit(state);
}

std::optional<Permit> Semaphore::try_acquire() {
    if (!state_->try_take()) return std::nullopt;
    return Permit(state_);
}

std::size_t Semaphore::available() const {
    std::unique_lock lock(state_->mutex);
    return state_->available;
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::SemaphoreState>(1)) {}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    auto state = state_;
    co_await state->released.wait_until_ready([&] { return state->try_take(); });
    co_return AsyncMutexGuard(state);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    if (!state_->try_take()) return std::nullopt;
    return AsyncMutexGuard(state_);
}

}  // namespace tandrel::runtime
