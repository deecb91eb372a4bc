#pragma once

// What channel, oneshot and watch share: the state behind a sending and a receiving end. One lock guards the
// value and the counts of live ends; a change wakes both kinds of waiters, dedicated threads (on the wait
// point, following their own clock) and tasks (on the async condition, after the lock is released).
//
//   state->update([&] { queue.push_back(value); return true; });        // under the lock, then wakes all
//   auto waiting = state->until([raw] { return !raw->queue.empty(); });  // a task waits; checked under the lock
//   co_await std::move(waiting);
//
// A value type derives from this and keeps its own fields under mutex(). An end that goes away calls
// leave_sending() or leave_receiving(); the other side sees it through senders / receivers.

#include "runtime/clock.hpp"
#include "runtime/detail/async_condition.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace tandrel::runtime::detail {

class EndpointState {
public:
    EndpointState(std::size_t senders, std::size_t receivers) : senders(senders), receivers(receivers) {}
    EndpointState(const EndpointState&) = delete;
    EndpointState& operator=(const EndpointState&) = delete;

    std::mutex& mutex() const noexcept { return point_->mutex(); }

    // Runs `change` under the lock; when it answers true, every waiter is woken to look again.
    template <typename Change>
    bool update(Change&& change) {
        {
            std::unique_lock lock(mutex());
            if (!change()) return false;
            point_->notify_all();
        }
        changed_.notify_all();
        return true;
    }

    // Counts another end of a side, under the lock.
    void join_sending() {
        std::unique_lock lock(mutex());
        ++senders;
    }
    void join_receiving() {
        std::unique_lock lock(mutex());
        ++receivers;
    }

    // One end of a side goes away; `leaving` runs under the lock, e.g. to take out values that must be
    // destroyed after it is released (a value's destructor may use channels itself).
    template <typename Leaving>
    void leave_sending(Leaving&& leaving) {
        update([&] {
            --senders;
            leaving();
            return true;
        });
    }
    void leave_sending() {
        leave_sending([] {});
    }
    template <typename Leaving>
    void leave_receiving(Leaving&& leaving) {
        update([&] {
            --receivers;
            leaving();
            return true;
        });
    }
    void leave_receiving() {
        leave_receiving([] {});
    }

    // For tasks: completes once `ready`, called with the lock held, answers true. The awaitable refers to this
    // state, which the caller's frame keeps alive.
    template <typename Ready>
    boost::asio::awaitable<void> until(Ready ready) const {
        auto locked = [this, ready = std::move(ready)] {
            std::unique_lock lock(mutex());
            return ready();
        };
        return changed_.wait_until_ready(std::move(locked));
    }

    // For dedicated threads, with `lock` holding mutex(): blocks until `ready()`, on the thread's clock; the
    // second form gives up after `limit` and answers ready().
    template <typename Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready&& ready) {
        point_->wait(lock, *current_clock(), std::forward<Ready>(ready));
    }
    template <typename Ready>
    bool wait_for(std::unique_lock<std::mutex>& lock, Duration limit, Ready&& ready) {
        return point_->wait_for(lock, *current_clock(), limit, std::forward<Ready>(ready));
    }

    // Live ends of each side, guarded by mutex().
    std::size_t senders;
    std::size_t receivers;

private:
    std::shared_ptr<WaitPoint> point_ = WaitPoint::create();
    AsyncCondition changed_;
};

}  // namespace tandrel::runtime::detail
