#pragma once

// A single value handed from one side to the other, e.g. the answer of a permission request that arrives on
// a system callback thread.
//
//   auto [tx, rx] = runtime::oneshot<bool>();
//   std::thread([tx = std::move(tx)]() mutable { tx.send(true); }).detach();   // any thread, never blocks
//   std::optional<bool> granted = co_await rx.recv();   // none when the sender went away without sending
//
// send() answers false when the receiver is gone (or a value was already sent). recv_blocking() and
// recv_for() serve dedicated threads and follow the calling thread's clock.

#include "runtime/clock.hpp"
#include "runtime/detail/endpoint_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tandrel::runtime {

namespace detail {

template <typename T>
struct OneshotState : EndpointState {
    OneshotState() : EndpointState(1, 1) {}
    std::optional<T> value;  // guarded by mutex()
    bool sent = false;

    bool settled() const { return value.has_value() || senders == 0; }
};

}  // namespace detail

template <typename T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    bool send(T value) {
        if (!state_) return false;
        return state_->update([&] {
            if (state_->sent || state_->receivers == 0) return false;
            state_->sent = true;
            state_->value.emplace(std::move(value));
            return true;
        });
    }

    // True when the receiver is gone: nobody waits for the value any more.
    bool is_closed() const {
        if (!state_) return true;
        std::unique_lock lock(state_->mutex());
        return state_->receivers == 0;
    }

private:
    void release() {
        if (!state_) return;
        state_->leave_sending();
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, or none when the sender went away without sending. The awaitable holds the shared state,
    // not this receiver, so it stays sound wherever the receiver lives (an `if` condition, a temporary).
    boost::asio::awaitable<std::optional<T>> recv() const { return receive(state_); }

    // Without waiting: the value if it has arrived.
    std::optional<T> try_recv() { return take(); }

    std::optional<T> recv_blocking() {
        if (!state_) return std::nullopt;
        {
            std::unique_lock lock(state_->mutex());
            state_->wait(lock, [&] { return state_->settled(); });
        }
        return take();
    }

    // None when the time passed (on the calling thread's clock) or the sender went away.
    std::optional<T> recv_for(Duration limit) {
        if (!state_) return std::nullopt;
        {
            std::unique_lock lock(state_->mutex());
            state_->wait_for(lock, limit, [&] { return state_->settled(); });
        }
        return take();
    }

private:
    using State = detail::OneshotState<T>;

    // Named closure over a plain pointer (the frame's parameter keeps the state): g++ 12 destroys a capturing
    // lambda made inside a co_await twice.
    static boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<State> state) {
        if (!state) co_return std::nullopt;
        // A receiver released while its recv is pending ends that recv with none.
        auto settled = [raw = state.get()] { return raw->settled() || raw->receivers == 0; };
        auto waiting = state->until(settled);
        co_await std::move(waiting);
        co_return take_from(*state);
    }

    static std::optional<T> take_from(State& state) {
        std::unique_lock lock(state.mutex());
        std::optional<T> out = std::move(state.value);
        state.value.reset();
        return out;
    }

    std::optional<T> take() {
        if (!state_) return std::nullopt;
        return take_from(*state_);
    }

    void release() {
        if (!state_) return;
        std::optional<T> dropped;
        state_->leave_receiving([&] {
            dropped = std::move(state_->value);
            state_->value.reset();
        });
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tandrel::runtime
