#pragma once

// A condition variable for tasks: the building block of channels, watch, oneshot and the sync primitives.
// Waiters re-check their own state; notify_all() may be called from any thread (never runs a waiter inline),
// and a waiting task can be cancelled (select, timeout, abort) without losing other waiters' wake-ups.
//
//   for (;;) { auto seen = cond.epoch(); if (ready()) break; co_await cond.wait_after(seen); }
//
// The epoch is read before the state is checked, so a change made (under the owner's lock) between the check
// and the suspension still wakes the waiter.
//
// The awaitables returned here hold the condition's shared core, not the AsyncCondition object: a waiter
// stays sound however its owner's lifetime ends (an owner freed while a waiter is parked, a waiter started
// long after it was created).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace tandrel::runtime::detail {

class AsyncCondition {
public:
    struct Impl;
    using Core = std::shared_ptr<Impl>;

    AsyncCondition();
    ~AsyncCondition();
    AsyncCondition(const AsyncCondition&) = delete;
    AsyncCondition& operator=(const AsyncCondition&) = delete;

    std::uint64_t epoch() const { return epoch_of(impl_); }
    // Completes once notify_all() has run after `seen` was read; throws operation_aborted when cancelled.
    boost::asio::awaitable<void> wait_after(std::uint64_t seen) const { return wait_after_on(impl_, seen); }
    void notify_all();

    // Completes once `ready()` answers true; `ready` is re-checked after every notification.
    template <typename Ready>
    boost::asio::awaitable<void> wait_until_ready(Ready ready) const {
        return wait_until_ready_on(impl_, std::move(ready));
    }

private:
    static std::uint64_t epoch_of(const Core& core);
    static boost::asio::awaitable<void> wait_after_on(Core core, std::uint64_t seen);

    // The core travels in the frame as a parameter, which g++ 12 keeps intact; nothing here refers back to
    // the AsyncCondition object once the awaitable exists.
    template <typename Ready>
    static boost::asio::awaitable<void> wait_until_ready_on(Core core, Ready ready) {
        for (;;) {
            const auto seen = epoch_of(core);
            if (ready()) co_return;
            auto parked = wait_after_on(core, seen);
            co_await std::move(parked);
        }
    }

    Core impl_;
};

}  // namespace tandrel::runtime::detail
