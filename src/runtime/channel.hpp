#pragma once

// An unbounded multi-sender, single-receiver queue between tasks and threads.
//
//   auto [tx, rx] = runtime::unbounded_channel<Command>();
//   tx.send(Command::Stop);                     // never blocks; callable from any thread
//   while (auto command = co_await rx.recv()) { ... }   // none once every sender is gone and the queue drained
//
// Senders are copyable; the channel closes when the last copy is released. send() answers false when the
// receiver is gone (the value is dropped). same_channel(a, b) tells whether two senders feed one channel.
// A dedicated thread receives with recv_blocking() / recv_for(), which follow the thread's clock.

#include "runtime/clock.hpp"
#include "runtime/detail/endpoint_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tandrel::runtime {

namespace detail {

template <typename T>
struct ChannelState : EndpointState {
    ChannelState() : EndpointState(1, 1) {}
    std::deque<T> queue;  // guarded by mutex()

    bool readable() const { return !queue.empty() || senders == 0; }
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->join_sending();
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (or this sender is empty); the value is then dropped.
    bool send(T value) {
        if (!state_) return false;
        return state_->update([&] {
            if (state_->receivers == 0) return false;
            state_->queue.push_back(std::move(value));
            return true;
        });
    }

    // True when the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::unique_lock lock(state_->mutex());
        return state_->receivers == 0;
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    template <typename U>
    friend bool same_channel(const Sender<U>& a, const Sender<U>& b) noexcept;

private:
    void release() {
        if (!state_) return;
        state_->leave_sending();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
bool same_channel(const Sender<T>& a, const Sender<T>& b) noexcept {
    return a.state_ != nullptr && a.state_ == b.state_;
}

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next value; none once every sender is gone and the queue is drained. The awaitable holds the
    // shared state, not this receiver.
    boost::asio::awaitable<std::optional<T>> recv() const { return receive(state_); }

    // The next value if one is queued, without waiting.
    std::optional<T> try_recv() { return pop(); }

    // Waits until a value is queued or every sender is gone, and takes nothing: a task that races several
    // sources in a select waits on this and then takes with try_recv, so that no value is lost to a branch
    // that finished alongside the winner.
    boost::asio::awaitable<void> ready() const { return wait_ready(state_); }

    // For dedicated threads: blocks until a value arrives or the channel closes.
    std::optional<T> recv_blocking() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex());
        state_->wait(lock, [&] { return state_->readable(); });
        return pop_locked();
    }

    // For dedicated threads: none when `limit` passed on the thread's clock, or the channel closed.
    std::optional<T> recv_for(Duration limit) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex());
        state_->wait_for(lock, limit, [&] { return state_->readable(); });
        return pop_locked();
    }

    // True when every sender is gone and nothing is left to receive.
    bool is_closed() const {
        if (!state_) return true;
        std::unique_lock lock(state_->mutex());
        return state_->senders == 0 && state_->queue.empty();
    }

    std::size_t queued() const {
        if (!state_) return 0;
        std::unique_lock lock(state_->mutex());
        return state_->queue.size();
    }

private:
    using State = detail::ChannelState<T>;

    // Named closure over a plain pointer (the frame's parameter keeps the state): g++ 12 destroys a capturing
    // lambda made inside a co_await twice.
    static boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<State> state) {
        if (!state) co_return std::nullopt;
        // A receiver released while its recv is pending ends that recv with none.
        auto readable = [raw = state.get()] { return raw->readable() || raw->receivers == 0; };
        auto waiting = state->until(readable);
        co_await std::move(waiting);
        std::unique_lock lock(state->mutex());
        co_return pop_from(*state);
    }

    static boost::asio::awaitable<void> wait_ready(std::shared_ptr<State> state) {
        if (!state) co_return;
        auto readable = [raw = state.get()] { return raw->readable() || raw->receivers == 0; };
        auto waiting = state->until(readable);
        co_await std::move(waiting);
    }

    static std::optional<T> pop_from(State& state) {
        if (state.queue.empty()) return std::nullopt;
        std::optional<T> out(std::move(state.queue.front()));
        state.queue.pop_front();
        return out;
    }

    std::optional<T> pop() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex());
        return pop_from(*state_);
    }

    std::optional<T> pop_locked() { return pop_from(*state_); }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock: a value's destructor may use channels itself
        state_->leave_receiving([&] { dropped.swap(state_->queue); });
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tandrel::runtime
