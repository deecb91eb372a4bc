#include "runtime/clock.hpp"

#include "runtime/detail/thread_context.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

namespace tandrel::runtime {

namespace {
// Far from the epoch, so code that subtracts durations from "now" never goes below zero.
constexpr Instant virtual_start = Instant{} + std::chrono::hours(24 * 365);
}  // namespace

struct VirtualClock::Impl {
    explicit Impl(UtcTime start) : utc_start(start) {}

    const UtcTime utc_start;
    std::atomic<Instant::rep> now{virtual_start.time_since_epoch().count()};

    mutable std::mutex mutex;
    std::condition_variable idle;
    std::size_t busy = 0;
    std::uint64_t next_id = 0;
    std::chrono::milliseconds settle_limit = std::chrono::seconds(10);

    using Key = std::pair<Instant, std::uint64_t>;
    std::map<Key, std::function<void()>> timers;
    std::unordered_map<TimerId, Instant> timer_deadlines;
    // Threads blocked with a deadline: which WaitPoint to wake, and the sleeper's id there.
    std::map<Key, std::shared_ptr<WaitPoint>> sleepers;

    Instant load_now() const { return Instant(Duration(now.load(std::memory_order_acquire))); }
    void store_now(Instant t) { now.store(t.time_since_epoch().count(), std::memory_order_release); }
};

std::shared_ptr<VirtualClock> VirtualClock::create(UtcTime utc_start) {
    return std::make_shared<VirtualClock>(utc_start);
}

VirtualClock::VirtualClock(UtcTime utc_start) : impl_(std::make_unique<Impl>(utc_start)) {}

VirtualClock::~VirtualClock() = default;

Instant VirtualClock::now() const { return impl_->load_now(); }

UtcTime VirtualClock::utc_now() const {
    return impl_->utc_start +
           std::chrono::duration_cast<UtcTime::duration>(impl_->load_now() - virtual_start);
}

void VirtualClock::advance(Duration duration) { advance_to(now() + duration); }

void VirtualClock::advance_to(Instant target) {
    settle();
    for (;;) {
        std::vector<std::function<void()>> due_timers;
        std::vector<std::pair<std::shared_ptr<WaitPoint>, std::uint64_t>> due_sleepers;
        {
            std::unique_lock lock(impl_->mutex);
            Instant next = Instant::max();
            if (!impl_->timers.empty()) next = impl_->timers.begin()->first.first;
            if (!impl_->sleepers.empty()) next = std::min(next, impl_->sleepers.begin()->first.first);
            if (next > target) {
                if (target > impl_->load_now()) impl_->store_now(target);
                break;
            }
            if (next > impl_->load_now()) impl_->store_now(next);
            const Instant now = impl_->load_now();
            while (!impl_->timers.empty() && impl_->timers.begin()->first.first <= now) {
                auto node = impl_->timers.extract(impl_->timers.begin());
                impl_->timer_deadlines.erase(node.key().second);
                due_timers.push_back(std::move(node.mapped()));
            }
            while (!impl_->sleepers.empty() && impl_->sleepers.begin()->first.first <= now) {
                auto node = impl_->sleepers.extract(impl_->sleepers.begin());
                due_sleepers.emplace_back(std::move(node.mapped()), node.key().second);
            }
        }
        for (auto& fire : due_timers) fire();
        due_timers.clear();
        for (auto& [point, id] : due_sleepers) {
            std::unique_lock lock(point->mutex());
            for (WaitPoint::Sleeper* sleeper : point->sleepers_) {
                if (sleeper->id == id && !sleeper->woken) {
                    sleeper->woken = true;
                    work_started();
                }
            }
            point->cv_.notify_all();
        }
        settle();
    }
    settle();
}

bool VirtualClock::settle() {
    // The caller waits here (or drives the clock): even if the clock woke it earlier it is not work in flight,
    // and counting it would make every step wait for itself.
    detail::release_owed_work();
    std::unique_lock lock(impl_->mutex);
    if (impl_->idle.wait_for(lock, impl_->settle_limit, [&] { return impl_->busy == 0; })) return true;
    diagnostics::write("virtual clock: work did not settle within {} ms", static_cast<long long>(impl_->settle_limit.count()));
    return false;
}

void VirtualClock::set_settle_limit(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    impl_->settle_limit = limit;
}

std::size_t VirtualClock::pending_timers() const {
    std::unique_lock lock(impl_->mutex);
    return impl_->timers.size();
}

std::size_t VirtualClock::waiting_threads() const {
    std::unique_lock lock(impl_->mutex);
    return impl_->sleepers.size();
}

VirtualClock::TimerId VirtualClock::schedule(Instant deadline, std::function<void()> fire) {
    TimerId id = 0;
    {
        std::unique_lock lock(impl_->mutex);
        id = ++impl_->next_id;
        if (deadline > impl_->load_now()) {
            impl_->timers.emplace(Impl::Key{deadline, id}, std::move(fire));
            impl_->timer_deadlines.emplace(id, deadline);
            return id;
        }
    }
    fire();
    return id;
}

bool VirtualClock::cancel_timer(TimerId id) {
    std::function<void()> dropped;  // destroyed outside the lock: it may own a coroutine frame
    std::unique_lock lock(impl_->mutex);
    auto found = impl_->timer_deadlines.find(id);
    if (found == impl_->timer_deadlines.end()) return false;
    auto node = impl_->timers.extract(Impl::Key{found->second, id});
    impl_->timer_deadlines.erase(found);
    dropped = std::move(node.mapped());
    lock.unlock();
    return true;
}

void VirtualClock::work_started() noexcept {
    std::unique_lock lock(impl_->mutex);
    ++impl_->busy;
}

void VirtualClock::work_finished() noexcept {
    std::unique_lock lock(impl_->mutex);
    if (impl_->busy > 0 && --impl_->busy == 0) impl_->idle.notify_all();
}

bool VirtualClock::block_until(WaitPoint& point, std::unique_lock<std::mutex>& lock, Instant deadline,
                               const std::function<bool()>& ready) {
    if (ready()) return true;
    if (deadline <= now()) return false;

    WaitPoint::Sleeper sleeper{0, this};
    {
        std::unique_lock clock_lock(impl_->mutex);
        sleeper.id = ++impl_->next_id;
        if (deadline != Instant::max()) impl_->sleepers.emplace(Impl::Key{deadline, sleeper.id}, point.shared_from_this());
    }
    point.sleepers_.push_back(&sleeper);
    // Registered: the clock can find this thread now, so its own unit of work may go.
    detail::release_owed_work();

    while (!ready() && now() < deadline) point.cv_.wait(lock);

    std::erase(point.sleepers_, &sleeper);
    std::shared_ptr<WaitPoint> registration;  // released outside the clock's lock
    if (deadline != Instant::max()) {
        std::unique_lock clock_lock(impl_->mutex);
        auto found = impl_->sleepers.find(Impl::Key{deadline, sleeper.id});
        if (found != impl_->sleepers.end()) {
            registration = std::move(found->second);
            impl_->sleepers.erase(found);
        } else if (!sleeper.woken) {
            // The advancing thread took this deadline but saw the new time before it could mark this thread
            // (it waits for this lock to do so): count the wake here, or it would settle while we still run.
            sleeper.woken = true;
            ++impl_->busy;
        }
    }
    // Woken work: busy until this thread waits again or ends.
    if (sleeper.woken) detail::owe_work(*this);
    return ready();
}

}  // namespace tandrel::runtime
