// Semaphore permits and the async mutex, including the single-flight pattern built on it.

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class SyncTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualClock> clock = VirtualClock::create();
    // Four workers let tasks truly run at the same time, so a broken lock or count has a chance to
    // show.
    Runtime rt{clock, RuntimeOptions{.workers = 4, .blocking_threads = 1}};
};

// A token cache whose refresh must run once however many callers find the token stale together.
struct TokenCache {
    AsyncMutex refresh_lock;
    std::atomic<int> generation{0};
    std::atomic<int> refreshes{0};

    // The caller passes the generation it found stale, and the check comes after the lock is
    // taken: whoever waited behind a refresh sees 1 instead of its 0, skips the work and returns
    // the new generation. The guard is held across the slow wait; letting go earlier would let a
    // second caller start its own refresh. The cache must outlive the task, which works on it
    // through `this`.
    awaitable<int> fresh_token(int seen_generation) {
        auto guard = co_await refresh_lock.lock();
        if (generation.load() == seen_generation) {
            ++refreshes;
            co_await sleep(2s);  // the slow network refresh
            ++generation;
        }
        co_return generation.load();
    }
};

TEST_F(SyncTest, ConcurrentSingleFlightCallersRunOneRefresh) {
    TokenCache cache;
    std::vector<JoinHandle<int>> callers;
    for (int i = 0; i < 5; ++i) callers.push_back(rt.spawn(cache.fresh_token(0)));
    // Long enough for five refreshes of 2 s in a row, so a broken lock would show up as a wrong
    // count, not as a hanging join.
    clock->advance(10s);
    for (auto& caller : callers) {
        auto token = caller.join_blocking();
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(*token, 1);
    }
    EXPECT_EQ(cache.refreshes.load(), 1);
}

TEST_F(SyncTest, MutexExcludesAndHandsOverWhenReleased) {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    auto worker = [](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& most) -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto guard = co_await mutex.lock();
            most = std::max(most.load(), ++inside);
            // Sleeping with the guard held gives the other workers every chance to enter if the
            // lock let them.
            co_await sleep(1s);
            --inside;
        }
    };
    std::vector<JoinHandle<void>> workers;
    for (int i = 0; i < 3; ++i) workers.push_back(rt.spawn(worker(mutex, inside, most_inside)));
    // Three workers with three rounds of 1 s each, strictly one after another, need exactly 9 s.
    clock->advance(9s);
    for (auto& w : workers) EXPECT_TRUE(w.join_blocking().has_value());
    EXPECT_EQ(most_inside.load(), 1);

    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    held->unlock();
    // The guard made here is a temporary and gives the lock back at the end of the statement.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(SyncTest, SemaphoreLimitsHoldersAndReturnsPermitsOnRelease) {
    Semaphore uploads(2);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto upload = [](Semaphore& s, std::atomic<int>& running, std::atomic<int>& most) -> awaitable<void> {
        auto permit = co_await s.acquire();
        most = std::max(most.load(), ++running);
        co_await sleep(1s);
        --running;
    };
    std::vector<JoinHandle<void>> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(rt.spawn(upload(uploads, running, most)));
    // Five jobs on two permits run as 2, 2 and 1. At 1 s the first pair has left and the second is
    // in, so 2 are running; the last job ends at 3 s.
    clock->advance(1s);
    EXPECT_EQ(running.load(), 2);
    clock->advance(2s);
    for (auto& j : jobs) EXPECT_TRUE(j.join_blocking().has_value());
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(uploads.available(), 2u);

    auto a = uploads.try_acquire();
    auto b = uploads.try_acquire();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(uploads.try_acquire().has_value());
    a->release();
    a->release();  // a released permit is empty: releasing twice gives back one
    EXPECT_EQ(uploads.available(), 1u);
}

TEST_F(SyncTest, AbortedWaiterDoesNotTakeAPermit) {
    Semaphore one(1);
    auto holder = one.try_acquire();
    auto waiter = rt.spawn([](Semaphore& s) -> awaitable<void> { auto p = co_await s.acquire(); }(one));
    // The waiter must be parked inside acquire() before it is aborted; otherwise the abort would
    // meet a task that never queued.
    clock->settle();
    waiter.abort();
    auto outcome = waiter.join_blocking();
    EXPECT_FALSE(outcome.has_value());
    // The permit returns after the waiter has gone. Had the aborted waiter kept its place in the
    // queue, the permit would go to it and none would be available.
    holder.reset();
    EXPECT_EQ(one.available(), 1u);
}

}  // namespace
}  // namespace tandrel::runtime
