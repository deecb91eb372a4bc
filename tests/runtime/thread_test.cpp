// Named threads: OS name limits, failures that must not terminate, the stop channel.

#include "runtime/thread.hpp"
#include "diagnostics/capture.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;

// The cut counts bytes: "recording-encoder" has 17 and keeps 15, while "exactly-fifteen" has just
// 15 and stays whole. In the last case byte 15 would be the first half of a two-byte character, so
// the name backs up to 14 bytes.
TEST(ThreadNameTest, OsNameIsCutToFifteenBytesWithoutSplittingACharacter) {
    struct Case {
        std::string full;
        std::string os;
    };
    const Case cases[] = {
        {"meet-speakers", "meet-speakers"},
        {"recording-encoder", "recording-encod"},
        {"capture-supervisor", "capture-supervi"},
        {"exactly-fifteen", "exactly-fifteen"},
        {"", ""},
        // "é" is two bytes at offsets 14-15: it must not be cut in half.
        {"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
    };
    for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.full), c.os) << c.full;
}

TEST(ThreadNameTest, ThreadKeepsItsFullNameAndTheOsSeesTheCutOne) {
    std::string full;
    // 32 bytes hold the 15 kept bytes and their terminator; c_str() below drops the zero bytes
    // left after the name.
    std::string os(32, '\0');
    auto thread = spawn_thread("recording-encoder", [&] {
        full = current_thread_name();
        pthread_getname_np(pthread_self(), os.data(), os.size());
    });
    ASSERT_TRUE(thread.has_value());
    // The thread writes both strings without a lock, so they may be read only after the join.
    ASSERT_TRUE(thread->join().has_value());
    EXPECT_EQ(full, "recording-encoder");
    EXPECT_EQ(std::string(os.c_str()), "recording-encod");
}

TEST(ThreadTest, ValueAndExceptionReachJoinAndNothingTerminates) {
    auto value = spawn_thread("answer", [] { return 41 + 1; });
    ASSERT_TRUE(value.has_value());
    auto answer = value->join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 42);

    // The capture opens before the thread starts and is read after the join, so the line the
    // failure prints falls inside it.
    diagnostics::Capture captured;
    // The return type is written out because a body that only throws would be deduced as void.
    auto failing = spawn_thread("recording-encoder", []() -> int { throw std::runtime_error("opus exploded"); });
    ASSERT_TRUE(failing.has_value());
    auto outcome = failing->join();
    const std::string diagnostics = captured.text();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "opus exploded");
    EXPECT_NE(diagnostics.find("thread recording-encoder failed: opus exploded"), std::string::npos);
    EXPECT_FALSE(failing->join().has_value()) << "a thread is joined once";
}

TEST(ThreadTest, ReleasingAThreadJoinsIt) {
    std::atomic<bool> finished{false};
    {
        // Nothing calls join here: the handle goes at the end of the inner block, and the flag can
        // be relied on after it only if releasing the handle waits for the thread.
        auto thread = spawn_thread("short-lived", [&] {
            std::this_thread::sleep_for(10ms);
            finished = true;
        });
        ASSERT_TRUE(thread.has_value());
    }
    EXPECT_TRUE(finished.load());
}

TEST(StopChannelTest, StopRequestOrReleasedSourceEndsTheWait) {
    auto clock = VirtualClock::create();
    struct Case {
        const char* name;
        bool release_instead_of_request;
    };
    for (const Case& c : {Case{"request", false}, Case{"release", true}}) {
        SCOPED_TRACE(c.name);
        auto stop = std::make_unique<StopSource>(clock);
        std::atomic<int> polls{0};
        // The channel is captured by value, so the thread does not touch the source that the
        // release case destroys. Four virtual seconds pass the deadlines at 2 and 4, giving two
        // polls; the third wait is the one the stop ends.
        auto poller = spawn_thread("poller", clock, [channel = stop->channel(), &polls] {
            while (!channel.wait_for(2s)) ++polls;
        });
        ASSERT_TRUE(poller.has_value());
        clock->advance(4s);
        if (c.release_instead_of_request) {
            stop.reset();
        } else {
            stop->request_stop();
        }
        EXPECT_TRUE(poller->join().has_value());
        EXPECT_EQ(polls.load(), 2);
    }
}

TEST(StopChannelTest, WaitForOnTheRealClockAnswersFalseWhenTheTimePasses) {
    StopSource stop(real_clock());
    const auto channel = stop.channel();
    EXPECT_FALSE(channel.wait_for(1ms));
    stop.request_stop();
    // The stop is already requested, so this returns at once; otherwise it would wait a real hour.
    EXPECT_TRUE(channel.wait_for(1h));
    EXPECT_TRUE(channel.stop_requested());
}


TEST(StopChannelTest, AMovedFromSourceIsEmptyAndTheStopStaysWithItsNewOwner) {
    auto clock = VirtualClock::create();
    StopSource first(clock);
    // The channel is taken before the first move and must follow the stop through two changes of
    // owner until the last one is destroyed.
    const auto channel = first.channel();
    StopSource second(std::move(first));
    first.request_stop();  // NOLINT(bugprone-use-after-move): empty by contract
    EXPECT_FALSE(first.stop_requested());
    EXPECT_FALSE(channel.stop_requested());
    EXPECT_TRUE(first.channel().wait_for(1h));  // nothing to wait for

    StopSource third(clock);
    third = std::move(second);
    EXPECT_FALSE(channel.stop_requested());
    { StopSource released = std::move(third); }
    EXPECT_TRUE(channel.stop_requested());
}

}  // namespace
}  // namespace tandrel::runtime
