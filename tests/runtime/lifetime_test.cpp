// Waiting on a task or a channel wherever the handle or receiver lives, and tasks dropped before they ran.
// These run under AddressSanitizer: a wait that still reads a handle, receiver or strand that has gone shows
// up as a use-after-free here.

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<int> yield_then_sleep(int value) {
    for (int i = 0; i < 3; ++i) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_await sleep(std::chrono::microseconds(20 * (value % 4)));
    }
    co_return value;
}

// A receiver the way platform code hands one out: optional, answered later from another thread.
std::optional<OneshotReceiver<int>> answered_later(int value) {
    auto [tx, rx] = oneshot<int>();
    std::thread([tx = std::move(tx), value]() mutable { tx.send(value); }).detach();
    return std::move(rx);
}

TEST(AwaitableLifetimeTest, WaitsOutliveTheObjectTheyWereMadeFrom) {
    // Each body answers 42 when the wait delivered what was sent.
    struct Case {
        const char* name;
        std::function<awaitable<int>()> body;
    };
    const std::vector<Case> cases = {
        {"join of a handle that is a temporary",
         []() -> awaitable<int> {
             auto joined = co_await spawn(yield_then_sleep(42)).join();
             co_return joined.value_or(-1);
         }},
        {"join awaited after its handle was destroyed",
         []() -> awaitable<int> {
             auto handle = std::make_unique<JoinHandle<int>>(spawn(yield_then_sleep(42)));
             auto joining = handle->join();
             handle.reset();
             auto joined = co_await std::move(joining);
             co_return joined.value_or(-1);
         }},
        {"join_for awaited after its handle was moved away",
         []() -> awaitable<int> {
             auto handle = spawn(yield_then_sleep(42));
             auto joining = handle.join_for(1h);
             auto elsewhere = std::move(handle);
             auto joined = co_await std::move(joining);
             co_return joined && *joined ? **joined : -1;
         }},
        {"recv on a receiver declared in an if condition",
         []() -> awaitable<int> {
             if (auto answer = answered_later(42)) {
                 auto value = co_await answer->recv();
                 co_return value.value_or(-1);
             }
             co_return -2;
         }},
        {"recv in the condition itself",
         []() -> awaitable<int> {
             if (auto value = co_await answered_later(42)->recv(); value) co_return *value;
             co_return -1;
         }},
        {"recv awaited after its receiver was destroyed",
         []() -> awaitable<int> {
             auto [tx, rx] = unbounded_channel<int>();
             auto receiver = std::make_unique<Receiver<int>>(std::move(rx));
             tx.send(42);
             auto receiving = receiver->recv();
             receiver.reset();
             auto value = co_await std::move(receiving);
             // The queue went with the receiver: nothing is delivered, and nothing is read from freed memory.
             co_return value ? -1 : 42;
         }},
        {"watch changed in a loop condition",
         []() -> awaitable<int> {
             auto [tx, rx] = watch<int>(0);
             auto feeder = spawn([](WatchSender<int> tx) -> awaitable<void> {
                 for (int v = 40; v <= 42; ++v) {
                     co_await sleep(1ms);
                     tx.send(v);
                 }
             }(std::move(tx)));
             int last = -1;
             while (co_await rx.changed()) last = rx.get();
             co_return last;
         }},
        {"semaphore acquired after the semaphore object went",
         []() -> awaitable<int> {
             auto semaphore = std::make_unique<Semaphore>(1);
             auto acquiring = semaphore->acquire();
             semaphore.reset();
             auto permit = co_await std::move(acquiring);
             co_return permit ? 42 : -1;
         }},
    };
    auto clock = VirtualClock::create();
    Runtime rt{clock, RuntimeOptions{.workers = 4, .blocking_threads = 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = rt.spawn(c.body());
        // Virtual time moves until the case is done; the sleeps above are short.
        for (int i = 0; i < 100 && !handle.is_finished(); ++i) clock->advance(1ms);
        ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
        auto outcome = handle.join_blocking();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(*outcome, 42);
    }
}

TEST(AwaitableLifetimeTest, ManyConcurrentTasksJoinedFromOutsideAndInside) {
    Runtime rt{real_clock(), RuntimeOptions{.workers = 4, .blocking_threads = 1}};
    for (int round = 0; round < 10; ++round) {
        std::vector<JoinHandle<int>> handles;
        for (int i = 0; i < 24; ++i) handles.push_back(rt.spawn(yield_then_sleep(i)));
        int sum = 0;
        for (auto& handle : handles) sum += rt.block_on(handle.join()).value_or(-1000);
        EXPECT_EQ(sum, 276);

        const int inside = rt.block_on([]() -> awaitable<int> {
            std::vector<JoinHandle<int>> inner;
            for (int i = 0; i < 24; ++i) inner.push_back(spawn(yield_then_sleep(i)));
            int total = 0;
            for (auto& handle : inner) total += (co_await handle.join()).value_or(-1000);
            co_return total;
        }());
        EXPECT_EQ(inside, 276);
    }
}

TEST(RuntimeDropTest, TasksStillQueuedAtShutdownTellTheirJoinersAndLeaveNothingBehind) {
    auto clock = VirtualClock::create();
    clock->set_settle_limit(2s);
    std::vector<JoinHandle<int>> handles;
    JoinHandle<int> waiting_elsewhere;
    Runtime other{clock};
    {
        Runtime rt{clock, RuntimeOptions{.workers = 1, .blocking_threads = 1}};
        // Holds the only worker, so the tasks spawned next are still queued when the runtime goes.
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> holding{false};
        rt.spawn_detached([](std::shared_future<void> released, std::atomic<bool>& holding) -> awaitable<void> {
            holding = true;
            released.wait();
            co_return;
        }(released, holding));
        ASSERT_TRUE(wait_until([&] { return holding.load(); }));
        auto quick = []() -> awaitable<int> { co_return 1; };
        for (int i = 0; i < 50; ++i) handles.push_back(rt.spawn(quick()));
        // A joiner on another runtime, parked until the queued task tells it.
        waiting_elsewhere = other.spawn([](JoinHandle<int> target) -> awaitable<int> {
            auto outcome = co_await target.join();
            co_return outcome ? 1 : 0;
        }(rt.spawn(quick())));
        release.set_value();
    }
    for (auto& handle : handles) {
        ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }, 5s)) << "a dropped task must not hang its joiner";
        auto outcome = handle.join_blocking();
        if (!outcome) {
            EXPECT_EQ(outcome.error().message, "the task was dropped when the runtime shut down");
        }
    }
    auto elsewhere = waiting_elsewhere.join_blocking();
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_TRUE(clock->settle()) << "work dropped unrun must not stay counted as in flight";
    handles.clear();  // the handles outlive the runtime: nothing of it may be left in them
}

}  // namespace
}  // namespace tandrel::runtime
