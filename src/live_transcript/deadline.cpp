#include "live_transcript/deadline.hpp"

#include "runtime/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace tandrel::live_transcript::websocket {

struct Deadline::State {
    bool fired = false;
    bool disarmed = false;
    std::function<void()> expire;
    std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
};

namespace {

boost::asio::awaitable<void> wait_then_expire(std::shared_ptr<Deadline::State> state, runtime::Duration limit) {
    // Disarmed before this wait even began: the operation was quick.
    if (state->disarmed) co_return;
    try {
        co_await runtime::sleep(limit);
    } catch (const std::exception&) {
        co_return;  // disarmed
    }
    if (state->disarmed) co_return;
    state->fired = true;
    auto expire = std::move(state->expire);
    state->expire = nullptr;
    try {
        if (expire) expire();
    } catch (const std::exception&) {
        // Closing a socket that is already gone is nothing to report.
    }
}

}  // namespace

Deadline::Deadline(boost::asio::any_io_executor executor, runtime::Duration limit, std::function<void()> expire)
    : state_(std::make_shared<State>()) {
    state_->expire = std::move(expire);
    auto signal = state_->signal;
    auto slot = signal->slot();
    // The completion handler keeps the signal alive for as long as the wait can still be cancelled through it.
    auto done = [signal](std::exception_ptr) {};
    boost::asio::co_spawn(executor, wait_then_expire(state_, limit), boost::asio::bind_cancellation_slot(slot, done));
}

Deadline::~Deadline() { disarm(); }

bool Deadline::expired() const { return state_->fired; }

void Deadline::disarm() {
    if (state_->disarmed) return;
    state_->disarmed = true;
    state_->expire = nullptr;
    state_->signal->emit(boost::asio::cancellation_type::terminal);
}

}  // namespace tandrel::live_transcript::websocket
