// Spawning, joining and aborting tasks; blocking jobs; shutdown with work still parked.

#include "runtime/channel.hpp"
#include "diagnostics/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// The text is taken by value because it is used after a suspension, when a reference to the
// caller's temporary would dangle. The sleep puts the throw after that suspension, so callers have
// to advance the clock by 1 s to see it.
awaitable<int> fail_with(std::string text) {
    co_await sleep(1s);
    throw std::runtime_error(text);
}

class TaskTest : public ::testing::Test {
protected:
    // Shared with the runtime and declared first, since the runtime is built from it.
    std::shared_ptr<VirtualClock> clock = VirtualClock::create();
    Runtime rt{clock};
};

TEST_F(TaskTest, ExceptionLeavingATaskReachesItsJoinHandleAsText) {
    auto failing = rt.spawn(fail_with("the encoder is gone"));
    // The handle moves into a second task, so the failure is read by a task awaiting join() and
    // not by a blocked thread.
    auto joiner = rt.spawn([](JoinHandle<int> inner) -> awaitable<std::string> {
        auto outcome = co_await inner.join();
        if (outcome) co_return "unexpected value";
        // context() puts its text in front of the cause, joined by a colon, and keeps the cause
        // readable.
        co_return outcome.error().context("the recording task failed").message;
    }(std::move(failing)));

    clock->advance(1s);
    auto text = joiner.join_blocking();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "the recording task failed: the encoder is gone");
}

TEST_F(TaskTest, JoinOutcomesForEveryWayATaskCanEnd) {
    struct Case {
        std::string name;
        // A function instead of a ready handle, so each task is spawned in its own turn of the
        // loop and not while the table is built.
        std::function<JoinHandle<int>(Runtime&)> start;
        bool abort;
        std::string expected;  // "" means the value 7
    };
    const std::vector<Case> cases = {
        {"value", [](Runtime& r) { return r.spawn([]() -> awaitable<int> { co_return 7; }()); }, false, ""},
        {"exception", [](Runtime& r) { return r.spawn(fail_with("boom")); }, false, "boom"},
        {"non-standard exception",
         [](Runtime& r) {
             return r.spawn([]() -> awaitable<int> {
                 co_await sleep(1s);
                 // An int is no std::exception and has no what(), so the join can only report a
                 // fixed text.
                 throw 42;
             }());
         },
         false, "unknown failure"},
        {"aborted while sleeping",
         [](Runtime& r) {
             return r.spawn([]() -> awaitable<int> {
                 co_await sleep(1h);
                 co_return 1;
             }());
         },
         true, "the task was aborted"},
        {"aborted while it swallows the first cancellation",
         [](Runtime& r) {
             return r.spawn([]() -> awaitable<int> {
                 // Swallowing the cancellation does not rescue the task: the next wait throws
                 // again, and the outcome is the same as for a plain abort.
                 try {
                     co_await sleep(1h);
                 } catch (...) {
                 }
                 co_await sleep(1h);  // cancellation stays in force: this throws at once
                 co_return 1;
             }());
         },
         true, "the task was aborted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = c.start(rt);
        // Brings the task to its first sleep, so that the abort meets a suspended task.
        clock->settle();
        if (c.abort) handle.abort();
        // Fires the 1 s sleeps of the two throwing cases. The aborted ones sleep for 1 h, so it is
        // the abort and not the clock that ends them.
        clock->advance(1s);
        ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
        auto outcome = handle.join_blocking();
        if (c.expected.empty()) {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(*outcome, 7);
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().message, c.expected);
        }
        EXPECT_FALSE(handle.join_blocking().has_value()) << "an outcome is handed out once";
    }
    // The aborted 1 h sleeps must have taken their timers with them.
    EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(TaskTest, JoinForGivesUpAtTheLimitAndLeavesTheTaskRunning) {
    auto slow = rt.spawn([]() -> awaitable<int> {
        co_await sleep(10s);
        co_return 5;
    }());
    auto waiter = rt.spawn([](JoinHandle<int> slow) -> awaitable<std::pair<bool, int>> {
        // Gives up at 3 s with an empty answer. The second wait starts there and could last until
        // 33 s, but the task ends at 10 s, so it gets the 5.
        auto first = co_await slow.join_for(3s);
        auto second = co_await slow.join_for(30s);
        // The result has two layers: the outer one is empty when the limit passed, the inner one
        // when the task failed. Either would show here as -1.
        co_return std::pair{first.has_value(), second && *second ? **second : -1};
    }(slow));

    clock->advance(10s);
    auto outcome = waiter.join_blocking();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->first);
    EXPECT_EQ(outcome->second, 5);
}

TEST_F(TaskTest, BlockingJobsAnswerResultsAndCatchExceptions) {
    auto job = rt.spawn([]() -> awaitable<std::string> {
        auto value = co_await spawn_blocking([] { return 40 + 2; });
        // A job that itself returns a Result gives one flat Result, so its own failure is read
        // directly from error().
        auto flattened = co_await spawn_blocking([]() -> Result<int> { return fail("disk full"); });
        auto thrown = co_await spawn_blocking([]() -> int { throw std::runtime_error("read failed"); });
        // A job without a value still answers whether it ran through.
        auto nothing = co_await spawn_blocking([] {});
        co_return fmt::format("{}|{}|{}|{}", value ? *value : -1, flattened.error().message,
                              thrown.error().message, nothing.has_value());
    }());
    auto outcome = job.join_blocking();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, "42|disk full|read failed|true");
}

TEST_F(TaskTest, BlockingJobRunsOffTheWorkersAndKeepsTheirClock) {
    auto job = rt.spawn([]() -> awaitable<bool> {
        // Taken before the co_await, because afterwards the coroutine may be running on another
        // thread.
        const auto worker = std::this_thread::get_id();
        auto answer = co_await spawn_blocking([worker] {
            // Checks that the job runs on another thread, that a runtime is current there, and
            // that the clock it sees is the virtual one; a sleep or timeout in the job would
            // otherwise follow real time.
            return std::this_thread::get_id() != worker && Runtime::current() != nullptr &&
                   current_clock()->is_virtual();
        });
        co_return answer.value_or(false);
    }());
    auto outcome = job.join_blocking();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome);
}

TEST_F(TaskTest, BlockOnAnswersTheValueAndRethrows) {
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 3; }()), 3);
    EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
                     throw std::logic_error("bad");
                     // Never reached, but needed: it makes the lambda a coroutine. Without it the
                     // call itself would throw before block_on had anything to run.
                     co_return;
                 }()),
                 std::logic_error);
}

TEST_F(TaskTest, DetachedFailureIsReportedAndTheRuntimeCarriesOn) {
    // Has to exist before the spawn, so that the report of the failure falls into it.
    diagnostics::Capture captured;
    // No handle exists to carry the failure, so the log is where it shows.
    rt.spawn_detached([]() -> awaitable<void> {
        throw std::runtime_error("ticker broke");
        co_return;
    }());
    clock->settle();
    // A new task still completes, so the exception did not take the worker down with it.
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 1; }()), 1);
    EXPECT_NE(captured.text().find("ticker broke"), std::string::npos);
}

TEST(RuntimeShutdownTest, TasksParkedAtShutdownAreDroppedAndTheirJoinersTold) {
    auto clock = VirtualClock::create();
    auto [tx, rx] = unbounded_channel<int>();
    // Declared outside the block so that the handles outlive the runtime and can still be asked
    // afterwards.
    JoinHandle<int> sleeping;
    JoinHandle<int> receiving;
    std::atomic<bool> frame_destroyed{false};
    {
        Runtime rt{clock};
        // Its destructor is the witness that the parked coroutine's frame was really destroyed and
        // not just forgotten.
        struct Flag {
            std::atomic<bool>* flag;
            ~Flag() { *flag = true; }
        };
        sleeping = rt.spawn([](std::atomic<bool>* destroyed) -> awaitable<int> {
            Flag flag{destroyed};
            co_await sleep(1h);
            co_return 1;
        }(&frame_destroyed));
        receiving = rt.spawn([](Receiver<int> rx) -> awaitable<int> {
            auto value = co_await rx.recv();
            co_return value.value_or(-1);
        }(std::move(rx)));
        // Both tasks must have reached their waits: a task that never ran would have built no
        // Flag, and its destruction would prove nothing.
        clock->settle();
    }
    EXPECT_TRUE(frame_destroyed.load());
    for (auto* handle : {&sleeping, &receiving}) {
        auto outcome = handle->join_blocking();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, "the task was dropped when the runtime shut down");
    }
    EXPECT_FALSE(tx.send(1)) << "the receiver went with its task";
    // The 1 h sleep is withdrawn as well, although the clock lives on after the runtime.
    EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST(RuntimeCurrentTest, CurrentIsTheRuntimeOfTheCallingWorker) {
    Runtime first;
    Runtime second;
    // The test's own thread is no worker, so there is no current runtime even while two exist.
    EXPECT_EQ(Runtime::current(), nullptr);
    // The comparison is made inside the coroutine, because the answer depends on the thread that
    // asks.
    auto where = [](Runtime* expected) -> awaitable<bool> { co_return Runtime::current() == expected; };
    EXPECT_TRUE(first.block_on(where(&first)));
    EXPECT_TRUE(second.block_on(where(&second)));
}

TEST(RuntimeRealClockTest, RealSleepAndTimeoutWork) {
    // Short real waits only: the real clock path must work too.
    Runtime rt;
    auto outcome = rt.block_on([]() -> awaitable<std::pair<bool, bool>> {
        // True means the wait ended within its limit. The 5 s are never used up; they only leave
        // room for a busy machine.
        const bool quick = co_await timeout(5s, sleep(1ms));
        // The 1 h sleep is given up after 1 ms, so the test itself stays short.
        const bool slow = co_await timeout(1ms, sleep(1h));
        co_return std::pair{quick, slow};
    }());
    EXPECT_TRUE(outcome.first);
    EXPECT_FALSE(outcome.second);
}

}  // namespace
}  // namespace tandrel::runtime
