// Channels, watch and oneshot between tasks and plain threads.

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Ends only when recv() comes back empty, that is once the senders are gone and the queue is used
// up, so a test that keeps a sender alive would hang in the join. The receiver is a by-value
// parameter and therefore lives in the coroutine's frame.
awaitable<std::vector<int>> drain(Receiver<int> rx) {
    std::vector<int> seen;
    while (auto value = co_await rx.recv()) seen.push_back(*value);
    co_return seen;
}

class ChannelTest : public ::testing::Test {
protected:
    // Declared before the runtime because the runtime is built from it; members are also destroyed
    // in reverse order, so the runtime goes first.
    std::shared_ptr<VirtualClock> clock = VirtualClock::create();
    Runtime rt{clock};
};

TEST_F(ChannelTest, ClosesOnlyWhenTheLastSenderGoesAndDrainsFirst) {
    auto [tx, rx] = unbounded_channel<int>();
    auto receiver = rt.spawn(drain(std::move(rx)));
    {
        auto copy = tx;
        // Moving hands the sender over without adding one: from here `tx` and `moved_copy` count,
        // and `copy` is empty.
        auto moved_copy = std::move(copy);
        tx.send(1);
        moved_copy.send(2);
        { Sender<int> released = tx; }
        tx = Sender<int>();  // the original goes; `moved_copy` keeps the channel open
        // Lets the receiver run until it is parked again, so "not finished" means it is waiting
        // and not merely that it had no turn yet.
        clock->settle();
        EXPECT_FALSE(receiver.is_finished());
        // `moved_copy`, the last sender, goes at the brace right after this send. That 3 is still
        // in the result shows that closing does not discard queued values.
        moved_copy.send(3);
    }
    auto seen = receiver.join_blocking();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (std::vector<int>{1, 2, 3}));
}

TEST_F(ChannelTest, SendFromManyPlainThreadsKeepsEachSendersOrder) {
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    auto [tx, rx] = unbounded_channel<int>();
    auto receiver = rt.spawn(drain(std::move(rx)));
    {
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            // Each thread owns a copy of the sender, which goes when the thread ends.
            senders.emplace_back([tx = tx, t]() mutable {
                // Sender t uses the values from t * 500 to t * 500 + 499, so the value alone names
                // its sender: 1203 / 500 is 2.
                for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(tx.send(t * per_thread + i));
            });
        }
        // Without dropping the original the channel would stay open after the threads end, and the
        // join below would never return.
        tx = Sender<int>();
        for (auto& s : senders) s.join();
    }
    auto seen = receiver.join_blocking();
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->size(), static_cast<size_t>(threads * per_thread));
    // Starts at -1 so that 0, the first value of sender 0, counts as greater. Strictly rising
    // values per sender together with the total of 2000 also rule out duplicates and losses.
    std::vector<int> last(threads, -1);
    for (int value : *seen) {
        const int t = value / per_thread;
        EXPECT_GT(value, last[t]) << "values of one sender arrive in the order sent";
        last[t] = value;
    }
}

TEST_F(ChannelTest, SendAnswersFalseOnceTheReceiverIsGone) {
    auto [tx, rx] = unbounded_channel<std::string>();
    // True although nobody is receiving yet: the answer tells that the receiver exists, not that
    // the value was read.
    EXPECT_TRUE(tx.send("kept"));
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("dropped"));
    EXPECT_FALSE(Sender<int>().send(1)) << "an empty sender feeds nothing";
}

TEST_F(ChannelTest, SameChannelComparesIdentity) {
    auto [a, rx_a] = unbounded_channel<int>();
    auto [b, rx_b] = unbounded_channel<int>();
    const auto a_copy = a;
    EXPECT_TRUE(same_channel(a, a_copy));
    EXPECT_FALSE(same_channel(a, b));
    // Two empty senders share no channel, so they do not compare as the same one.
    EXPECT_FALSE(same_channel(Sender<int>(), Sender<int>()));
}

TEST_F(ChannelTest, ReceiveRacedAgainstATimerLosesNoValue) {
    // A recv cancelled by select must neither swallow a value nor keep a stale waiter around.
    auto [tx, rx] = unbounded_channel<int>();
    // The receiver is passed as an argument instead of being captured: captures live in the lambda
    // object, a temporary that is gone once this statement ends, while parameters are kept in the
    // coroutine's frame.
    auto task = rt.spawn([](Receiver<int> rx) -> awaitable<std::vector<int>> {
        std::vector<int> got;
        for (int round = 0; round < 2; ++round) {
            auto r = co_await select(rx.recv(), sleep(1s));
            // Index 0 means recv won, and -1 would then mark a closed channel; a win of the timer
            // is noted as 0. The expected 0, 7, 8 thus reads as timeout, value, value.
            got.push_back(r.index() == 0 ? std::get<0>(r).value_or(-1) : 0);
        }
        auto last = co_await rx.recv();
        got.push_back(last.value_or(-1));
        co_return got;
    }(std::move(rx)));

    clock->advance(1s);  // round 0 times out
    tx.send(7);          // round 1 receives at once
    clock->advance(5s);
    tx.send(8);  // the plain recv after the races gets it
    auto got = task.join_blocking();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<int>{0, 7, 8}));
}

TEST_F(ChannelTest, BlockingReceiveOnADedicatedThreadFollowsVirtualTime) {
    auto [tx, rx] = unbounded_channel<int>();
    std::atomic<int> timeouts{0};
    std::atomic<int> received{0};
    std::thread consumer([rx = std::move(rx), &timeouts, &received, clock = clock]() mutable {
        // This plain thread belongs to no runtime, so it has to be given the virtual clock for the
        // 10 s limit below to follow it.
        ClockScope scope(clock);
        for (;;) {
            // An empty answer has two causes, the limit or a closed channel; is_closed() in the
            // next branch tells them apart and ends the loop.
            if (auto value = rx.recv_for(10s)) {
                received += *value;
            } else if (rx.is_closed()) {
                return;
            } else {
                ++timeouts;
            }
        }
    });
    // The advance must not come before the thread is waiting, or its first limit would start late
    // and the count of timeouts would be off.
    ASSERT_TRUE(wait_until([&] { return clock->waiting_threads() == 1; }));
    clock->advance(25s);
    // The limits run out at 10 s and 20 s; the third wait is due at 30 s and is still open at 25
    // s.
    EXPECT_EQ(timeouts.load(), 2);
    tx.send(5);
    ASSERT_TRUE(wait_until([&] { return received.load() == 5; }));
    tx = Sender<int>();
    consumer.join();
}

TEST(WatchTest, KeepsOnlyTheLatestValueAndReportsTheSendersDeparture) {
    auto clock = VirtualClock::create();
    Runtime rt{clock};
    auto [tx, rx] = watch<int>(0);
    auto reader = rt.spawn([](WatchReceiver<int> rx) -> awaitable<std::vector<int>> {
        std::vector<int> seen;
        // Turns false only when the sender is gone and no unseen value is left, which is why the 4
        // sent just before the departure is still read.
        while (co_await rx.changed()) {
            seen.push_back(rx.get());
            co_await sleep(1s);  // slow reader: several sends land meanwhile
        }
        co_return seen;
    }(rx));

    tx.send(1);
    // Gives the reader its turn while 1 is current; otherwise 2 and 3 could replace it unseen.
    clock->settle();
    tx.send(2);
    tx.send(3);
    EXPECT_EQ(rx.get(), 3);
    // Still true after the get() above: get() reads without marking the value as seen.
    EXPECT_TRUE(rx.has_changed());
    clock->advance(1s);
    tx.send(4);
    { auto gone = std::move(tx); }
    clock->advance(5s);
    auto seen = reader.join_blocking();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (std::vector<int>{1, 3, 4})) << "2 was replaced before the reader looked";
    EXPECT_FALSE(rx.sender_alive());
}

TEST(WatchTest, EachReceiverCopyTracksWhatItHasSeen) {
    auto [tx, first] = watch<std::string>("a");
    EXPECT_FALSE(first.has_changed()) << "a new receiver has seen the current value";
    tx.send("b");
    auto second = first;  // copies what `first` has seen: not "b" yet
    EXPECT_EQ(first.get_and_update(), "b");
    EXPECT_FALSE(first.has_changed());
    EXPECT_TRUE(second.has_changed());
    auto late = tx.subscribe();
    // A subscriber starts with the current value counted as seen, unlike `second`, which took over
    // an older state by being copied.
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(tx.receiver_count(), 3u);
    EXPECT_EQ(*late.borrow(), "b");
}

TEST(OneshotTest, DeliversOnceFromAnyThreadOrReportsTheSendersDeparture) {
    Runtime rt;
    {
        auto [tx, rx] = oneshot<int>();
        // The thread is joined before recv() is called, so the value has to be kept until someone
        // asks for it.
        std::thread([tx = std::move(tx)]() mutable {
            EXPECT_TRUE(tx.send(9));
            EXPECT_FALSE(tx.send(10)) << "a second value is refused";
        }).join();
        EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(9));
    }
    {
        auto [tx, rx] = oneshot<int>();
        // The thread does nothing but own the sender; its end destroys the sender unsent, and
        // recv() answers empty instead of waiting forever.
        std::thread([tx = std::move(tx)]() mutable {}).join();
        EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(OneshotTest, BlockingReceiveWaitsForTheValueOrTheVirtualLimit) {
    auto clock = VirtualClock::create();
    ClockScope scope(clock);
    auto [tx, rx] = oneshot<int>();
    // Starts at 0, which neither half expects, so the 1 checked first must have come from
    // recv_for.
    std::optional<int> answer = 0;
    std::thread waiter([&, rx = std::move(rx)]() mutable {
        // The scope of the test's own thread does not reach this one, so each waiting thread opens
        // its own.
        ClockScope inner(clock);
        answer = rx.recv_for(120s);
    });
    ASSERT_TRUE(wait_until([&] { return clock->waiting_threads() == 1; }));
    clock->advance(119s);
    tx.send(1);
    waiter.join();
    EXPECT_EQ(answer, std::optional<int>(1));

    auto [late_tx, late_rx] = oneshot<int>();
    std::thread timed_out([&, rx = std::move(late_rx)]() mutable {
        ClockScope inner(clock);
        answer = rx.recv_for(120s);
    });
    ASSERT_TRUE(wait_until([&] { return clock->waiting_threads() == 1; }));
    // One second past the limit. `late_tx` is still alive, so the empty answer comes from the
    // limit and not from a departed sender.
    clock->advance(121s);
    timed_out.join();
    EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace tandrel::runtime
