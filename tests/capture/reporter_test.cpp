/*
 * Checks that a Reporter passes at most one failure to its sink, and none once it has been
 * stopped. The first two tests call fail() and stop() from one thread. The others release several
 * threads at once through a barrier and repeat that 50 times, because a race need not show in a
 * single round. Each round builds a new sink and Reporter, since a Reporter delivers one failure
 * only.
 */
#include "capture/reporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace tandrel::capture {
namespace {

// Keeps only the failure texts; the mutex is there because failed() may be called from several
// threads.
class CountingSink : public records::CaptureSink {
public:
    bool wants_video() override { return true; }
    void video(records::I420Frame, std::int64_t) override {}
    void audio(records::AudioSource, std::int64_t, std::vector<float>) override {}
    void failed(std::string text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

TEST(Reporter, OnlyTheFirstFailureReachesTheSink) {
    auto sink = std::make_shared<CountingSink>();
    Reporter reporter(sink);
    reporter.fail("the capture stream stopped");
    reporter.fail("pixel buffer lock failed with -1");
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"the capture stream stopped"}));
    EXPECT_TRUE(reporter.fired());
}

TEST(Reporter, NothingIsReportedOnceStopped) {
    auto sink = std::make_shared<CountingSink>();
    Reporter reporter(sink);
    reporter.stop();
    reporter.fail("late failure");
    EXPECT_TRUE(sink->texts().empty());
    // fired() tells of a delivered failure, so one dropped after stop() does not set it.
    EXPECT_FALSE(reporter.fired());
    EXPECT_TRUE(reporter.stopped());
}

// Many callbacks failing at the same moment: exactly one text arrives, whichever thread won.
TEST(ReporterConcurrency, SimultaneousFailuresReachTheSinkOnce) {
    for (int round = 0; round < 50; ++round) {
        auto sink = std::make_shared<CountingSink>();
        auto reporter = std::make_shared<Reporter>(sink);
        constexpr int threads = 4;
        std::barrier start(threads);
        std::vector<std::jthread> callbacks;
        for (int i = 0; i < threads; ++i) {
            callbacks.emplace_back([&, i] {
                // Without the barrier the first thread could be done before the last one exists,
                // and the calls would hardly overlap.
                start.arrive_and_wait();
                reporter->fail("failure " + std::to_string(i));
            });
        }
        // Destroying the jthreads joins them, so every fail() has returned before the texts are
        // counted.
        callbacks.clear();
        ASSERT_EQ(sink->texts().size(), 1u) << "round " << round;
    }
}

// A stop racing with failures: either one failure got through before the stop, or none did; never two.
TEST(ReporterConcurrency, StopRacingWithFailuresDeliversAtMostOne) {
    for (int round = 0; round < 50; ++round) {
        auto sink = std::make_shared<CountingSink>();
        auto reporter = std::make_shared<Reporter>(sink);
        std::barrier start(3);
        std::jthread a([&] { start.arrive_and_wait(); reporter->fail("a"); });
        std::jthread b([&] { start.arrive_and_wait(); reporter->fail("b"); });
        std::jthread stopper([&] { start.arrive_and_wait(); reporter->stop(); });
        a.join();
        b.join();
        stopper.join();
        ASSERT_LE(sink->texts().size(), 1u);
        // By now stop() has returned, so this must add nothing: if a failure won the race, a
        // second text would make the size 2.
        reporter->fail("after");
        ASSERT_LE(sink->texts().size(), 1u);
    }
}

}  // namespace
}  // namespace tandrel::capture
