#pragma once

// A condition variable for tasks: the building block of channels, watch, oneshot and the sync primitives.
// Waiters re-check their own state; notify_all() may be called from any thread (never runs a waiter inline),
// and a waiting task can be cancelled (select, timeout, abort) without losing other waiters' wake-ups.
//
//   for (;;) { auto seen = cond.epoch(); if (ready()) break; co_await cond.wait_after(seen); }
//
// The epoch is read before the state is checked, so a change made (under the owner's lock) between the check
// and the suspension still wakes the waiter.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace tandrel::runtime::detail {

class AsyncCondition {
public:
    AsyncCondition();
    ~AsyncCondition();
    AsyncCondition(const AsyncCondition&) = delete;
    AsyncCondition& operator=(const AsyncCondition&) = delete;

    std::uint64_t epoch() const;
    // Completes once notify_all() has run after `seen` was read; throws operation_aborted when cancelled.
    boost::asio::awaitable<void> wait_after(std::uint64_t seen);
    void notify_all();

    template <typename Ready>
    boost::asio::awaitable<void> wait_until_ready(Ready ready) {
        for (;;) {
            const auto seen = epoch();
            if (ready()) co_return;
            co_await wait_after(seen);
        }
    }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tandrel::runtime::detail
