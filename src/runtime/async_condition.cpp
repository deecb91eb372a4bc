/*
 * Lets coroutines wait for a change without missing one, by counting notifications in an epoch. A
 * caller reads the epoch, checks its own state, then waits with that epoch; the wait finishes at
 * once if a notification came in between, and otherwise parks its handler in a map. Notification,
 * cancellation and the pending-operations callback compete for a parked handler, and the one that
 * removes it from the map under the mutex decides how it ends.
 */
#include "runtime/detail/async_condition.hpp"

#include "runtime/detail/completion.hpp"
#include "runtime/detail/pending_ops.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <optional>
#include <mutex>
#include <vector>

namespace tandrel::runtime::detail {

// The cancellation and registry callbacks keep only weak pointers to this, so one that runs after
// it is gone does nothing.
struct AsyncCondition::Impl : std::enable_shared_from_this<AsyncCondition::Impl> {
    struct Waiter {
        WaitHandler handler;
        std::shared_ptr<PendingOps> registry;
        std::uint64_t registration = 0;
    };

    std::mutex mutex;
    std::uint64_t epoch = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Waiter> waiters;

    // Takes the waiter out, if it is still parked; the caller finishes or destroys it outside the lock.
    std::optional<Waiter> take(std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto found = waiters.find(id);
        if (found == waiters.end()) return std::nullopt;
        Waiter waiter = std::move(found->second);
        waiters.erase(found);
        return waiter;
    }

    static void unregister(Waiter& waiter) {
        if (waiter.registry) waiter.registry->remove(waiter.registration);
    }
};

AsyncCondition::AsyncCondition() : impl_(std::make_shared<Impl>()) {}

AsyncCondition::~AsyncCondition() = default;

std::uint64_t AsyncCondition::epoch_of(const Core& core) {
    std::unique_lock lock(core->mutex);
    return core->epoch;
}

// A plain function, not a coroutine: g++ 12 destroys an initiation lambda created inside a co_await
// expression twice.
boost::asio::awaitable<void> AsyncCondition::wait_after_on(Core impl, std::uint64_t seen) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [impl = std::move(impl)](auto handler, std::uint64_t seen) {
            // Fetched first because the handler is moved into the waiter below.
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto registry = current_pending_ops();
            std::unique_lock lock(impl->mutex);
            // If the caller saw epoch 4 and notify_all has since made it 5, the wait completes
            // without parking. Comparing and parking under one lock leaves no gap in which a
            // wake-up could be lost.
            if (impl->epoch != seen) {
                lock.unlock();
                complete_later(WaitHandler(std::move(handler)), {});
                return;
            }
            const std::uint64_t id = ++impl->next_id;
            auto& waiter = impl->waiters[id];
            waiter.handler = WaitHandler(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Impl>(impl), id](boost::asio::cancellation_type) {
                    auto impl = weak.lock();
                    if (!impl) return;
                    // An empty result means the waiter was already taken, so the handler is not
                    // completed a second time.
                    if (auto waiter = impl->take(id)) {
                        Impl::unregister(*waiter);
                        complete_later(std::move(waiter->handler), boost::asio::error::operation_aborted);
                    }
                });
            }
            waiter.registry = registry;
            lock.unlock();
            if (registry) {
                // The registration id is written under the lock again: notify may already have taken the
                // waiter, in which case it is no longer in the map and unregisters nothing.
                const auto registration = registry->add([weak = std::weak_ptr<Impl>(impl), id] {
                    if (auto impl = weak.lock()) {
                        // Going out of scope destroys the handler without completing it, after
                        // take has released the mutex.
                        auto dropped = impl->take(id);
                    }
                });
                std::unique_lock relock(impl->mutex);
                auto found = impl->waiters.find(id);
                if (found != impl->waiters.end()) {
                    found->second.registration = registration;
                } else {
                    relock.unlock();
                    registry->remove(registration);
                }
            }
        },
        boost::asio::use_awaitable, seen);
}

void AsyncCondition::notify_all() {
    std::map<std::uint64_t, Impl::Waiter> woken;
    {
        std::unique_lock lock(impl_->mutex);
        ++impl_->epoch;
        // Taking the waiters in the same locked step that raises the epoch means a wait that
        // starts later with the new epoch parks for the next notification. The handlers are then
        // completed outside the mutex.
        woken.swap(impl_->waiters);
    }
    for (auto& [id, waiter] : woken) {
        Impl::unregister(waiter);
        complete_later(std::move(waiter.handler), {});
    }
}

}  // namespace tandrel::runtime::detail
