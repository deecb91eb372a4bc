#pragma once

// The latest value of something, shared with any number of readers (file progress, the server's meeting id).
//
//   auto [tx, rx] = runtime::watch<FileProgress>(FileProgress{});
//   tx.send(progress);                       // replaces the value; readers only ever see the latest
//   while (co_await rx.changed()) { auto p = rx.get(); ... }   // false once the sender is gone
//
// Receivers are copyable; each copy remembers which value it has seen. A new receiver has seen the current
// value. changed() reports an unseen value even after the sender went away, then false.

#include "runtime/clock.hpp"
#include "runtime/detail/endpoint_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tandrel::runtime {

namespace detail {

template <typename T>
struct WatchState : EndpointState {
    // Receivers count themselves in as they are made.
    explicit WatchState(T initial) : EndpointState(1, 0), value(std::move(initial)) {}
    T value;  // guarded by mutex()
    std::uint64_t version = 0;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

// A locked view of the value: hold it briefly, the sender waits meanwhile.
template <typename T>
class WatchRef {
public:
    WatchRef(std::unique_lock<std::mutex> lock, const T& value) : lock_(std::move(lock)), value_(&value) {}
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

private:
    std::unique_lock<std::mutex> lock_;
    const T* value_;
};

template <typename T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value; answers whether any receiver is left to see it.
    bool send(T value) {
        if (!state_) return false;
        bool anyone = false;
        state_->update([&] {
            state_->value = std::move(value);
            ++state_->version;
            anyone = state_->receivers > 0;
            return true;
        });
        return anyone;
    }

    T get() const {
        std::unique_lock lock(state_->mutex());
        return state_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    std::size_t receiver_count() const {
        std::unique_lock lock(state_->mutex());
        return state_->receivers;
    }

private:
    void release() {
        if (!state_) return;
        state_->leave_sending();
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        if (!state_) return;
        std::unique_lock lock(state_->mutex());
        ++state_->receivers;
        seen_ = state_->version;
    }
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        if (state_) state_->join_receiving();
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) *this = WatchReceiver(other);
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { release(); }

    // A copy of the latest value (does not mark it seen).
    T get() const {
        std::unique_lock lock(state_->mutex());
        return state_->value;
    }
    WatchRef<T> borrow() const {
        std::unique_lock lock(state_->mutex());
        return WatchRef<T>(std::move(lock), state_->value);
    }
    // The latest value, marked seen.
    T get_and_update() {
        std::unique_lock lock(state_->mutex());
        seen_ = state_->version;
        return state_->value;
    }

    bool has_changed() const {
        std::unique_lock lock(state_->mutex());
        return state_->version != seen_;
    }

    // Waits for a value this receiver has not seen and marks it seen: true; false once the sender is gone
    // and nothing unseen is left.
    // The awaitable holds the shared state; only the mark of what was seen is written back to this receiver,
    // which must therefore outlive the wait.
    boost::asio::awaitable<bool> changed() { return wait_changed(state_, &seen_); }

    // For dedicated threads, on the thread's clock: true on an unseen value, false when the time passed
    // or the sender is gone.
    bool changed_for(Duration limit) {
        std::unique_lock lock(state_->mutex());
        state_->wait_for(lock, limit, [&] { return state_->version != seen_ || state_->senders == 0; });
        if (state_->version == seen_) return false;
        seen_ = state_->version;
        return true;
    }

    bool sender_alive() const {
        std::unique_lock lock(state_->mutex());
        return state_->senders > 0;
    }

private:
    using State = detail::WatchState<T>;

    // Named closure over plain pointers (the frame's parameter keeps the state): g++ 12 destroys a capturing
    // lambda made inside a co_await twice.
    static boost::asio::awaitable<bool> wait_changed(std::shared_ptr<State> state, std::uint64_t* seen) {
        if (!state) co_return false;
        auto unseen = [raw = state.get(), seen] { return raw->version != *seen || raw->senders == 0; };
        auto waiting = state->until(unseen);
        co_await std::move(waiting);
        std::unique_lock lock(state->mutex());
        if (state->version == *seen) co_return false;
        *seen = state->version;
        co_return true;
    }

    void release() {
        if (!state_) return;
        state_->leave_receiving();
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> receiver(state);
    return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace tandrel::runtime
