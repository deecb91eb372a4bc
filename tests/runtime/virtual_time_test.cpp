// Timers, intervals and waiting threads on a virtual clock: time moves only when the test advances it.

#include "runtime/channel.hpp"
#include "diagnostics/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Records events with the virtual time (seconds since the start) they happened at.
class Timeline {
public:
    // The start is read through the member, since the parameter has been moved from by then. That
    // needs clock_ to be declared before start_.
    explicit Timeline(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)), start_(clock_->now()) {}

    void mark(const std::string& what) {
        std::lock_guard lock(mutex_);
        // Whole seconds print without a fraction, which is why the expected strings read
        // "tick@300".
        events_.push_back(fmt::format("{}@{}", what, seconds()));
    }
    double seconds() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }
    std::vector<std::string> events() const {
        // The caller gets a copy made under the lock, so it can compare events while other threads
        // still mark new ones.
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::shared_ptr<VirtualClock> clock_;
    Instant start_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class VirtualTimeTest : public ::testing::Test {
protected:
    // The clock comes first because the runtime and the timeline are both built from it.
    std::shared_ptr<VirtualClock> clock = VirtualClock::create();
    Runtime rt{clock};
    Timeline timeline{clock};
};

TEST_F(VirtualTimeTest, IntervalTicksAtOnceThenEveryPeriodWithoutRealWaiting) {
    // The timeline is a parameter and not a capture: the closure is a temporary that is gone after
    // this statement, while parameters live in the coroutine's frame. The other coroutine lambdas
    // here follow the same rule.
    rt.spawn_detached([](Timeline& timeline) -> awaitable<void> {
        auto every = interval(300s);
        for (;;) {
            co_await every.tick();
            timeline.mark("tick");
        }
    }(timeline));

    const auto real_start = std::chrono::steady_clock::now();
    // The first tick is due at 0 and the deadline at 900 itself counts, so the span holds four
    // ticks. The real-time check below shows that no one slept through them.
    clock->advance(900s);
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"tick@0", "tick@300", "tick@600", "tick@900"}));
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
}

TEST_F(VirtualTimeTest, LongPassDelaysTheNextTickAndMissedTicksAreNotMadeUp) {
    // Passes take 700 s on a 300 s interval: each tick comes at once after the pass, never in a burst.
    rt.spawn_detached([](Timeline& timeline) -> awaitable<void> {
        // The first pass ends at 700 with the ticks for 300 and 600 overdue, yet one tick follows,
        // not two. The third pass starts at 1400 and would sleep until 2100, past the end of the
        // advance.
        auto every = interval(300s);
        for (int pass = 0; pass < 3; ++pass) {
            co_await every.tick();
            timeline.mark("pass");
            co_await sleep(700s);
        }
    }(timeline));

    clock->advance(2000s);
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"pass@0", "pass@700", "pass@1400"}));
}

TEST_F(VirtualTimeTest, WorkScheduledByWokenTasksInsideTheSpanFiresInOrder) {
    // A chain: each woken task schedules the next deadline inside the same advance.
    rt.spawn_detached([](Timeline& timeline) -> awaitable<void> {
        // The deadline at 15 comes into being only when the clock stands at 10, so the advance has
        // to look for the next timer again after waking a task. Jumping straight to 20 would stamp
        // "c" too late.
        co_await sleep(10s);
        timeline.mark("a");
        co_await sleep(5s);
        timeline.mark("c");
    }(timeline));
    rt.spawn_detached([](Timeline& timeline) -> awaitable<void> {
        co_await sleep(12s);
        timeline.mark("b");
        co_await sleep(100s);
        timeline.mark("late");
    }(timeline));

    clock->advance(20s);
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"a@10", "b@12", "c@15"}));
    EXPECT_EQ(timeline.seconds(), 20);
    // The timer left is the second task's sleep, due at 12 + 100 = 112 s.
    EXPECT_EQ(clock->pending_timers(), 1u);
}

TEST_F(VirtualTimeTest, TimersOfSeveralRuntimesOnOneClockInterleave) {
    Runtime other{clock};
    // The name and duration are taken by value because the coroutine runs on after the call that
    // made it has returned.
    auto sleeper = [](Timeline& timeline, std::string name, Duration d) -> awaitable<void> {
        co_await sleep(d);
        timeline.mark(name);
    };
    rt.spawn_detached(sleeper(timeline, "first", 1s));
    other.spawn_detached(sleeper(timeline, "second", 2s));
    // The deadlines alternate between the two runtimes, so the marks come in order only if the
    // clock orders timers across both and lets one runtime finish before it moves on.
    rt.spawn_detached(sleeper(timeline, "third", 3s));

    clock->advance(3s);
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"first@1", "second@2", "third@3"}));
}

TEST_F(VirtualTimeTest, TimeoutAnswersNoneWhenTheLimitPassesFirstAndCancelsTheLoser) {
    struct Case {
        Duration work;
        Duration limit;
        bool finishes;
    };
    for (const Case& c : {Case{5s, 10s, true}, Case{10s, 5s, false}}) {
        auto handle = rt.spawn([](Duration work, Duration limit) -> awaitable<std::optional<int>> {
            // The inner coroutine is the work that races the limit; it too gets its duration as a
            // parameter.
            co_return co_await timeout(limit, [](Duration work) -> awaitable<int> {
                co_await sleep(work);
                co_return 42;
            }(work));
        }(c.work, c.limit));

        // Advancing by the larger value, 10 s in both cases, takes the clock past the work and the
        // limit, so the outcome depends on which came first.
        clock->advance(std::max(c.work, c.limit));
        auto outcome = handle.join_blocking();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(outcome->has_value(), c.finishes);
        if (c.finishes) {
            // Two layers are unwrapped: the join's result, then the optional that is empty when
            // the limit won.
            EXPECT_EQ(**outcome, 42);
        }
        EXPECT_EQ(clock->pending_timers(), 0u) << "the losing timer must be removed";
    }
}

TEST_F(VirtualTimeTest, DedicatedThreadWaitsWakeWithVirtualTime) {
    // A poller thread ticks every second on the stop channel; 5 virtual seconds give five polls.
    StopSource stop(clock);
    std::atomic<int> polls{0};
    auto poller = spawn_thread("detection-poller", clock, [channel = stop.channel(), &polls] {
        while (!channel.wait_for(1s)) ++polls;
    });
    ASSERT_TRUE(poller.has_value());

    // Deadlines fall at 1 to 5 s, giving five polls. The further half second reaches 5.5 s, short
    // of the deadline at 6, so the count must stand still.
    clock->advance(5s);
    EXPECT_EQ(polls.load(), 5);
    clock->advance(500ms);
    EXPECT_EQ(polls.load(), 5);

    // The loop ends only when the wait answers true, so the stop has to come before the join.
    stop.request_stop();
    EXPECT_TRUE(poller->join().has_value());
}

TEST_F(VirtualTimeTest, TaskAndThreadHandOffInsideOneAdvance) {
    // A task wakes at 2 s and tells a thread, which answers after a further 3 s of its own waiting.
    auto [to_thread, from_task] = unbounded_channel<int>();
    auto [to_task, from_thread] = unbounded_channel<int>();
    auto worker = spawn_thread("hand-off", clock,
                               [rx = std::move(from_task), tx = std::move(to_task), clock = clock]() mutable {
                                   // The loop ends when the receive comes back empty, which
                                   // happens once the task's sending end is gone. The thread can
                                   // then be joined as its handle is released.
                                   while (auto value = rx.recv_blocking()) {
                                       clock->sleep_for(3s);
                                       tx.send(*value + 1);
                                   }
                               });
    ASSERT_TRUE(worker.has_value());
    // Both channel ends are moved into the coroutine's parameters, so they live as long as the
    // task does.
    auto task = rt.spawn([](Sender<int> tx, Receiver<int> rx, Timeline& timeline) -> awaitable<int> {
        co_await sleep(2s);
        tx.send(1);
        auto answer = co_await rx.recv();
        timeline.mark("answer");
        co_return answer.value_or(-1);
    }(std::move(to_thread), std::move(from_thread), timeline));

    // The task sends 1 at 2 s, the thread sleeps until 2 + 3 = 5 s and answers 1 + 1 = 2. The
    // clock must hold still while the message is being handled, or the thread's sleep would start
    // late and the mark would read more than 5.
    clock->advance(10s);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"answer@5"}));
    auto answer = task.join_blocking();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 2);
}

// Every way a dedicated thread waits on the clock; each answers false when the time passed.
struct ThreadWait {
    const char* name;
    // One signature serves the four ways of waiting; an entry ignores the arguments it has no use
    // for.
    std::function<bool(const StopChannel&, Receiver<int>&, Clock&)> wait_second;
};

const ThreadWait thread_waits[] = {
    {"stop channel wait_for", [](const StopChannel& stop, Receiver<int>&, Clock&) { return stop.wait_for(1s); }},
    {"stop channel wait_until",
     [](const StopChannel& stop, Receiver<int>&, Clock& clock) { return stop.wait_until(clock.now() + 1s); }},
    {"clock sleep_for",
     [](const StopChannel& stop, Receiver<int>&, Clock& clock) {
         // The stop does not cut a plain sleep short, so it is asked about afterwards.
         clock.sleep_for(1s);
         return stop.stop_requested();
     }},
    {"channel recv_for",
     [](const StopChannel& stop, Receiver<int>& rx, Clock&) { return rx.recv_for(1s).has_value() || stop.stop_requested(); }},
};

TEST_F(VirtualTimeTest, AdvanceReturnsOnlyWhenEveryThreadItWokeWaitsAgain) {
    // A thread ticks at once and then once a second; after advance(3s) it must have ticked at 0, 1, 2 and 3 s,
    // every time, with a task ticking on the same seconds alongside.
    for (int iteration = 0; iteration < 200; ++iteration) {
        // 200 iterations over four entries give 50 rounds for each way of waiting.
        const ThreadWait& wait = thread_waits[iteration % std::size(thread_waits)];
        SCOPED_TRACE(wait.name);
        // The clock is shared by the iterations and moves 4 s in each, so seconds are counted from
        // a fresh start.
        const Instant start = clock->now();
        auto seconds_now = [&] { return std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count(); };
        std::mutex mutex;
        std::vector<long> thread_ticks;
        std::atomic<int> task_ticks{0};
        StopSource stop(clock);
        auto [tx, rx] = unbounded_channel<int>();
        auto ticker = spawn_thread("ticker", clock, [&, channel = stop.channel(), rx = std::move(rx)]() mutable {
            // The tick is recorded before the first wait, which gives the 0. The lock ends with
            // the loop body, before the condition waits, so it is not held while the thread
            // sleeps.
            do {
                std::lock_guard lock(mutex);
                thread_ticks.push_back(seconds_now());
            } while (!wait.wait_second(channel, rx, *clock));
        });
        ASSERT_TRUE(ticker.has_value());
        auto task = rt.spawn([](std::atomic<int>& ticks) -> awaitable<void> {
            auto every = interval(1s);
            for (int i = 0; i < 4; ++i) {
                co_await every.tick();
                ++ticks;
            }
        }(task_ticks));

        // Both counts are read straight after this call with no further waiting: an advance that
        // returned before the thread had recorded second 3 would leave the list one short.
        clock->advance(3s);
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(thread_ticks, (std::vector<long>{0, 1, 2, 3})) << "iteration " << iteration;
        }
        ASSERT_EQ(task_ticks.load(), 4) << "iteration " << iteration;
        ASSERT_TRUE(task.is_finished());

        stop.request_stop();
        // The receive does not listen to the stop channel. Dropping the sender ends it early, and
        // the stop requested just before then makes the wait answer true.
        tx = Sender<int>();
        clock->advance(1s);  // a sleep_for wait notices the stop at its next second
        ASSERT_TRUE(ticker->join().has_value());
    }
}

TEST_F(VirtualTimeTest, AThreadTheClockWokeCanAdvanceItWithoutWaitingForItself) {
    // The test thread is woken by a message while it waits on the clock, so it counts as woken work; then
    // it drives the clock itself.
    clock->set_settle_limit(std::chrono::milliseconds(500));
    // The scope puts this thread on the virtual clock, so the receive below, which names no clock,
    // counts as a wait on it.
    ClockScope scope(clock);
    auto [tx, rx] = unbounded_channel<int>();
    std::thread sender([tx = std::move(tx), clock = clock]() mutable {
        // Sending waits until the test thread is counted as waiting, so the message wakes a
        // sleeper instead of being found in the queue.
        if (wait_until([&] { return clock->waiting_threads() == 1; })) tx.send(1);
    });
    ASSERT_EQ(rx.recv_for(10s), std::optional<int>(1));
    sender.join();

    StopSource stop(clock);
    std::atomic<int> polls{0};
    auto poller = spawn_thread("poller", clock, [channel = stop.channel(), &polls] {
        while (!channel.wait_for(1s)) ++polls;
    });
    ASSERT_TRUE(poller.has_value());
    // The capture covers the advance, which must print nothing.
    diagnostics::Capture captured;
    const auto real_start = std::chrono::steady_clock::now();
    clock->advance(3s);
    const auto real_spent = std::chrono::steady_clock::now() - real_start;
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(polls.load(), 3);
    EXPECT_LT(real_spent, std::chrono::milliseconds(500)) << "advance waited for the thread that called it";
    stop.request_stop();
    EXPECT_TRUE(poller->join().has_value());
}

TEST(VirtualClockTest, UtcTimeFollowsVirtualTimeFromAFixedStart) {
    auto clock = VirtualClock::create();
    const auto start = clock->utc_now();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count(),
              VirtualClock::default_utc_start_seconds);
    clock->advance(90min);
    EXPECT_EQ(clock->utc_now() - start, 90min);
}

TEST(VirtualClockTest, ThreadSleepForWakesOnlyWhenTimeIsAdvanced) {
    auto clock = VirtualClock::create();
    std::atomic<bool> woke{false};
    auto sleeper = spawn_thread("sleeper", clock, [&] {
        // The thread gets the clock it was spawned with from current_clock().
        current_clock()->sleep_for(30s);
        woke = true;
    });
    ASSERT_TRUE(sleeper.has_value());
    // 29 s stops one second short of the deadline, and the next advance lands on it exactly. The
    // flag is read without a join, so the advance must wait for the woken thread.
    clock->advance(29s);
    EXPECT_FALSE(woke.load());
    clock->advance(1s);
    EXPECT_TRUE(woke.load());
}

}  // namespace
}  // namespace tandrel::runtime
