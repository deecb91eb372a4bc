#include "speakers/watcher.hpp"

#include "browser_fixture.hpp"
#include "diagnostics/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tandrel::speakers {
namespace {

using ::tandrel::platform::sim::AxCall;
using ::tandrel::platform::sim::AxOperation;
using ::tandrel::platform::sim::MeetPage;
using ::testing::ElementsAre;
using testing::kChrome;
using namespace std::chrono_literals;

// What the watcher told the transcript, and the timeline's answer at each reported move.
class RecordingHooks final : public SpeakerHooks {
public:
    explicit RecordingHooks(std::shared_ptr<timeline::SpeakerTimeline> t) : timeline_(std::move(t)) {}
    void source(NamesState state) override {
        std::lock_guard lock(mutex_);
        sources_.push_back(state);
    }
    void moved(std::uint64_t now) override {
        // The timeline's lock must be free here: the transcript takes it inside its own.
        auto named = timeline_->name_for(static_cast<std::int64_t>(now) - 100, static_cast<std::int64_t>(now));
        std::lock_guard lock(mutex_);
        moves_.emplace_back(now, named);
    }
    std::vector<NamesState> sources() const {
        std::lock_guard lock(mutex_);
        return sources_;
    }
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> moves() const {
        std::lock_guard lock(mutex_);
        return moves_;
    }

private:
    std::shared_ptr<timeline::SpeakerTimeline> timeline_;
    mutable std::mutex mutex_;
    std::vector<NamesState> sources_;
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> moves_;
};

class Watcher : public testing::BrowserFixture {
protected:
    // The recording clock: the virtual time since the watcher started, as the transcript would count it.
    RecordingClock recording_clock() {
        return [clock = clock, origin = clock->now()]() -> std::optional<std::int64_t> {
            return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - origin).count();
        };
    }
    std::optional<SpeakerWatch> start(std::uint32_t window_id = 41) {
        return watch_meet(kChrome, window_id, timeline, recording_clock(), hooks);
    }
    std::vector<runtime::Instant> trust_checks() const {
        std::vector<runtime::Instant> at;
        for (const AxCall& call : ax->calls()) {
            if (call.operation == AxOperation::is_trusted) at.push_back(call.at);
        }
        return at;
    }
    // Drops the handle while time moves on, as it does for a recording: a read in progress can finish.
    void drop_while_time_moves(std::optional<SpeakerWatch>& watch) {
        std::atomic<bool> dropped{false};
        std::thread dropper([&] {
            watch.reset();
            dropped = true;
        });
        // However slowly the threads are scheduled, time moves until the round in progress has ended.
        while (!dropped) clock->advance(100ms);
        dropper.join();
    }
    std::int64_t ms_since_start(runtime::Instant at) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count();
    }

    diagnostics::Capture capture;
    runtime::Instant started = clock->now();
    std::shared_ptr<timeline::SpeakerTimeline> timeline = std::make_shared<timeline::SpeakerTimeline>();
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>(timeline);
};

TEST_F(Watcher, TrustGrantedWhileRecordingStartsTheNames) {
    ax->set_trusted(false);
    auto page = meet({{.name = "Me", .self = true}, {.name = "Ann", .speaking = true}});
    ax->at(3200ms, [](auto& h) { h.set_trusted(true); });
    {
        auto watch = start();
        ASSERT_TRUE(watch);
        clock->advance(3000ms);
        EXPECT_THAT(hooks->sources(), ElementsAre(NamesState::NeedsAccess));
        EXPECT_TRUE(hooks->moves().empty());
        EXPECT_FALSE(timeline->state().last_observation);

        // Within a round of the grant the names state turns and the page is read.
        clock->advance(500ms);
        EXPECT_THAT(hooks->sources(), ElementsAre(NamesState::NeedsAccess, NamesState::Watching));
        EXPECT_THAT(hooks->moves(), ElementsAre(std::pair<std::uint64_t, std::optional<std::string>>{3500, "Ann"}));

        // Later rounds report only changes.
        clock->advance(2000ms);
        EXPECT_EQ(hooks->sources().size(), 2u);
        EXPECT_EQ(hooks->moves().size(), 1u);
    }
    EXPECT_THAT(capture.lines(), ElementsAre(R"(speakers: com.google.Chrome: Meet tiles: self "Me" quiet, "Ann" speaking)"));
}

TEST_F(Watcher, EachRosterChangeIsLoggedOnceAndLosingTheTilesOncePerLoss) {
    auto page = meet({{.name = "Ann"}, {.name = "Bob"}});
    ax->at(1000ms, [page](auto& h) { page.set_speaking(h, 0, true); });
    ax->at(2000ms, [](auto& h) { h.close_windows(testing::kChromePid); });
    ax->at(4000ms, [](auto& h) {
        MeetPage::build(h, testing::kChromePid, {.window_id = 41}, {{.name = "Ann"}, {.name = "Bob"}});
    });
    {
        auto watch = start();
        clock->advance(5000ms);
    }
    EXPECT_THAT(capture.lines(), ElementsAre(R"(speakers: com.google.Chrome: Meet tiles: "Ann" quiet, "Bob" quiet)",
                                             R"(speakers: com.google.Chrome: Meet tiles: "Ann" speaking, "Bob" quiet)",
                                             "speakers: the recorded window 41 is not among the browser's windows, "
                                             "reading the front one",
                                             "speakers: com.google.Chrome: no Meet tiles",
                                             R"(speakers: com.google.Chrome: Meet tiles: "Ann" quiet, "Bob" quiet)"));
    EXPECT_THAT(hooks->sources(), ElementsAre(NamesState::Watching));
}

TEST_F(Watcher, ASlowPageDelaysTheNextRoundByItsReadNotMore) {
    meet({{.name = "Ann"}});
    // Every attribute read takes 35 ms: a full read of the page takes well over the 500 ms between rounds.
    ax->set_read_delay(35ms);
    auto watch = start();
    clock->advance(6000ms);
    drop_while_time_moves(watch);
    // Each round begins 500 ms after the previous one's reads ended: rounds neither overlap nor catch up.
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> reads;
    for (const AxCall& call : ax->calls()) {
        if (call.operation == AxOperation::is_trusted) {
            starts.push_back(ms_since_start(call.at));
            reads.push_back(0);
        } else if (call.operation == AxOperation::copy_attribute) {
            ++reads.back();
        }
    }
    ASSERT_GE(starts.size(), 3u);
    EXPECT_EQ(starts.front(), 0);
    EXPECT_GT(reads.front() * 35, 500);
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], reads[i - 1] * 35 + 500) << i;
}

TEST_F(Watcher, DroppingTheHandleReturnsAfterTheThreadEnded) {
    meet({{.name = "Ann", .speaking = true}});
    auto watch = start();
    clock->advance(1200ms);
    const auto before = ax->calls().size();
    EXPECT_GT(before, 0u);
    watch.reset();
    // Nothing of the thread is left to call the host, however far time moves.
    clock->advance(5000ms);
    EXPECT_EQ(ax->calls().size(), before);
    EXPECT_EQ(clock->waiting_threads(), 0u);
}

TEST_F(Watcher, AStopDuringASlowReadEndsTheReadAtTheElementInProgress) {
    meet({{.name = "Ann"}});
    // A browser that takes 2 s to answer each call: the whole page would take half a minute.
    ax->set_read_delay(2s);
    runtime::StopSource stop(clock);
    auto thread = runtime::spawn_thread("meet-speakers", clock, [&, channel = stop.channel()] {
        meet_speakers_thread(kChrome, 41, timeline, recording_clock(), hooks, channel);
    });
    ASSERT_TRUE(thread);
    clock->advance(3s);
    // The watcher is inside its first read; the stop waits for the element in progress (its classes and
    // its children: two calls), not the page.
    const auto stopping = clock->now();
    const auto calls_before = ax->reads_of("AXChildren") + ax->reads_of("AXDOMClassList");
    stop.request_stop();
    for (int step = 0; step < 600 && clock->waiting_threads() > 0; ++step) clock->advance(100ms);
    EXPECT_TRUE(thread->join());
    EXPECT_LE(clock->now() - stopping, 4s);
    EXPECT_LE(ax->reads_of("AXChildren") + ax->reads_of("AXDOMClassList"), calls_before + 2);
    // A read cut short is a failed one: nothing of it reaches the timeline.
    EXPECT_TRUE(timeline->state().change_points.empty());
}

TEST_F(Watcher, AReadPastItsTimeBudgetFailsAndTheNextRoundFollowsItsPause) {
    meet({{.name = "Ann", .speaking = true}});
    ax->set_read_delay(1s);
    auto watch = start();
    clock->advance(15s);
    drop_while_time_moves(watch);
    // Each round ends its read at the first call past 5 s and pauses 500 ms; no read ever yields a roster.
    std::vector<std::int64_t> starts;
    for (auto at : trust_checks()) starts.push_back(ms_since_start(at));
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[0], 0);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], 5'500) << i;
        EXPECT_LE(starts[i] - starts[i - 1], 6'500) << i;  // at most one call past the budget
    }
    EXPECT_TRUE(timeline->state().change_points.empty());
    EXPECT_TRUE(hooks->moves().empty());
    EXPECT_THAT(capture.lines(), ElementsAre("speakers: a page read took longer than 5 s and was stopped"));
}

}  // namespace
}  // namespace tandrel::speakers
