/*
 * Drives the microphone poller in two ways. Most tests call poll_tick by hand on a virtual clock,
 * with a simulated host deciding which processes use input, and read the resulting events from a
 * log stamped in seconds. The later ones start the real thread on the same kind of clock and wait
 * for it to catch up after each advance. The points under test are the two-second grace time, what
 * a failed listing or a throwing callback does, and who owns the thread.
 */
#include "detection/poller.hpp"

#include "detection/system.hpp"
#include "diagnostics/capture.hpp"
#include "platform/core_audio.hpp"
#include "platform/live_objects.hpp"
#include "platform/sim/host.hpp"
#include "runtime/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

namespace tandrel::detection::poller {
namespace {

namespace ca = platform::core_audio;
namespace sim = platform::sim;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the tick callback saw, stamped with the virtual second of the tick.
class TickLog {
public:
    // Reads the time through clock_, not the moved-from parameter. This works because clock_ is
    // declared before start_ and is therefore initialised first.
    explicit TickLog(std::shared_ptr<runtime::VirtualClock> clock) : clock_(std::move(clock)), start_(clock_->now()) {}

    TickCallback callback() {
        // Captures this, so the log must outlive any poller that holds the callback.
        return [this](const std::vector<tracker::MicEvent>& events, const std::vector<const apps::CallApp*>& apps) {
            std::lock_guard lock(mutex_);
            ++ticks_;
            // Truncated to whole seconds, which loses nothing while ticks fall on full seconds.
            const auto second = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - start_).count();
            for (const auto& e : events) {
                lines_.push_back(std::to_string(second) + (e.kind == tracker::MicEvent::Kind::Took ? " Took " : " LetGo ") +
                                 std::string(e.app->id));
            }
            last_apps_ = apps.size();
        };
    }
    // Returns a copy made under the lock, so the caller can read it while ticks go on.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int ticks() const {
        std::lock_guard lock(mutex_);
        return ticks_;
    }

private:
    std::shared_ptr<runtime::VirtualClock> clock_;
    runtime::Instant start_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int ticks_ = 0;
    std::size_t last_apps_ = 0;
};

// The detection thread's loop, stepped by hand on virtual time: a tick at 0 s and one after each second.
class Poller : public ::testing::Test {
protected:
    // The host is dropped before the check, so whatever is still listed has outlived it. Handles
    // local to a test body are already gone by then.
    void TearDown() override {
        host_.reset();
        EXPECT_THAT(platform::live_objects(), IsEmpty());
    }

    void first_tick() { tick(); }
    // The clock moves first and the tick follows, so after first_tick() a call with 3 ticks at 1,
    // 2 and 3 s.
    void seconds(int n) {
        for (int i = 0; i < n; ++i) {
            clock_->advance(1s);
            tick();
        }
    }
    bool holds(std::string_view id) const {
        std::lock_guard lock(shared_.mutex);
        return shared_.tracker.holds(id);
    }

    std::shared_ptr<runtime::VirtualClock> clock_ = runtime::VirtualClock::create();
    // Built from clock_, which must stay declared above it. Sharing the clock makes scenario times
    // and tick times the same seconds.
    std::optional<sim::ScopedHost> host_{std::in_place, clock_};
    sim::Host& host() { return **host_; }
    TickLog log_{clock_};

private:
    void tick() { detail::poll_tick(shared_, failing_, system::list_input_processes, callback_, *clock_); }

    detail::SharedTracker shared_{2s};
    // Carried from tick to tick, so that a run of failures is printed once rather than at each
    // tick.
    bool failing_ = false;
    // Made from log_, so log_ has to be declared earlier.
    TickCallback callback_ = log_.callback();
};

// Input runs from 2.5 s to 6.5 s, so the tick at 3 s is the first to see it and the one at 6 s the
// last. At 9 s that sighting is 3 s old, more than the grace time allows.
TEST_F(Poller, ZoomIsTakenOnTheNextTickAndLetGoMoreThanTwoSecondsAfterItStops) {
    sim::Scenario scenario;
    scenario.at(0s).spawn({.pid = 700, .bundle_id = "us.zoom.xos"});
    scenario.at(2500ms).start_input(700);
    scenario.at(6500ms).stop_input(700);
    host().play(scenario);

    first_tick();
    seconds(3);
    EXPECT_THAT(log_.lines(), ElementsAre("3 Took us.zoom.xos"));
    EXPECT_TRUE(holds("us.zoom.xos"));

    // Last seen at 6 s; at 8 s it is exactly 2 s old and still held.
    seconds(5);
    EXPECT_TRUE(holds("us.zoom.xos"));
    seconds(1);
    EXPECT_THAT(log_.lines(), ElementsAre("3 Took us.zoom.xos", "9 LetGo us.zoom.xos"));
    EXPECT_FALSE(holds("us.zoom.xos"));
    EXPECT_EQ(log_.ticks(), 10);  // 0 s to 9 s
}

TEST_F(Poller, FailingTicksPrintOnceAndTellNobody) {
    host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    host().start_input(700);
    first_tick();
    ASSERT_THAT(log_.lines(), ElementsAre("0 Took us.zoom.xos"));

    diagnostics::Capture captured;
    // The fault lasts until clear_faults, so each of the next three ticks meets it.
    host().fail_every(sim::Operation::get_property_data_size, ca::status::bad_parameter, ca::system_object,
                      ca::selector::process_object_list);
    seconds(3);  // ticks at 1, 2 and 3 s fail
    host().clear_faults();
    EXPECT_EQ(captured.text(),
              "could not list microphone users: AudioObjectGetPropertyDataSize failed with -50\n");
    // Still the first tick alone: a failed listing never reaches the callback, and it lets go of
    // nothing either.
    EXPECT_EQ(log_.ticks(), 1);
    EXPECT_TRUE(holds("us.zoom.xos"));

    // Still using the microphone: refreshed, not let go, although its last sighting is 4 s old.
    seconds(1);
    // The good tick at 4 s has to record the new sighting before it looks for expired ones, or
    // Zoom would be let go and taken again.
    EXPECT_EQ(log_.ticks(), 2);
    EXPECT_THAT(log_.lines(), ElementsAre("0 Took us.zoom.xos"));

    // Gone during a failing run: let go on the first good tick.
    host().stop_input(700);
    // A different call fails this time. Its message is printed because the good tick at 4 s ended
    // the first run of failures.
    host().fail_every(sim::Operation::get_property_data, ca::status::bad_parameter, ca::system_object,
                      ca::selector::process_object_list);
    seconds(3);
    host().clear_faults();
    seconds(1);
    EXPECT_THAT(captured.lines(),
                ElementsAre("could not list microphone users: AudioObjectGetPropertyDataSize failed with -50",
                            "could not list microphone users: AudioObjectGetPropertyData process list failed with -50"));
    // The ticks at 5, 6 and 7 s fail, so the release waits for 8 s, when the sighting from 4 s is
    // well past the grace time.
    EXPECT_THAT(log_.lines(), ElementsAre("0 Took us.zoom.xos", "8 LetGo us.zoom.xos"));
}

// At 0 s input belongs to this program and to a web view it is responsible for, and neither may
// appear. At 1 s the helper 61 starts and is reported under Safari, its responsible process.
TEST_F(Poller, ResolvesHelpersAndIgnoresThisProgram) {
    sim::Scenario scenario;
    scenario.at(0s)
        .spawn({.pid = 60, .bundle_id = "com.apple.Safari"})
        .spawn({.pid = 61, .responsible = 60, .bundle_id = "com.apple.WebKit.WebContent", .application = false})
        .spawn({.pid = 62, .responsible = host().own_pid(), .bundle_id = "com.apple.WebKit.WebContent",
                .application = false})
        .start_input(62)
        .start_input(host().own_pid())
        .at(1s)
        .start_input(61);
    host().play(scenario);
    first_tick();
    seconds(1);
    EXPECT_THAT(log_.lines(), ElementsAre("1 Took com.apple.Safari"));
}

// Unlike a failed listing, a throwing callback is reported at each tick. The test passes its own
// tracker and flag because the fixture's tick() is tied to the logging callback.
TEST_F(Poller, ACallbackThatThrowsIsReportedAndTheNextTickRuns) {
    int calls = 0;
    detail::SharedTracker shared{2s};
    bool failing = false;
    TickCallback throwing = [&calls](const auto&, const auto&) {
        ++calls;
        throw std::runtime_error("prompt broke");
    };
    diagnostics::Capture captured;
    detail::poll_tick(shared, failing, system::list_input_processes, throwing, *clock_);
    detail::poll_tick(shared, failing, system::list_input_processes, throwing, *clock_);
    EXPECT_EQ(captured.text(),
              "the microphone tick failed: prompt broke\nthe microphone tick failed: prompt broke\n");
    EXPECT_EQ(calls, 2);
}

// The thread itself, on a virtual clock: it ticks at once, follows the clock and stops when asked.
TEST_F(Poller, TheThreadFollowsItsClockAndStopsAtOnce) {
    host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    host().start_input(700);
    // Atomic because the poller's thread increments it, and declared before the poller so that it
    // is destroyed after it.
    std::atomic<int> ticks{0};
    auto poller = spawn_with(
        1s, system::list_input_processes, [&ticks](const auto&, const auto&) { ++ticks; }, clock_);
    // No advance comes before this, so it passes only if the thread ticks as soon as it starts.
    ASSERT_TRUE(runtime::wait_until([&] { return poller.is_active("us.zoom.xos"); }));
    EXPECT_TRUE(poller.any_active());

    host().stop_input(700);
    // Held for the grace time whatever the thread did meanwhile: virtual time is only 2 s on.
    for (int i = 0; i < 2; ++i) {
        // Read before the advance, so a tick that comes at once is still noticed by the wait.
        const int before = ticks.load();
        clock_->advance(1s);
        (void)runtime::wait_until([&] { return ticks.load() > before; }, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(poller.is_active("us.zoom.xos"));
    // The number of seconds is left open up to ten, since the thread may miss an advance while it
    // is busy.
    for (int i = 0; i < 10 && poller.is_active("us.zoom.xos"); ++i) {
        clock_->advance(1s);
        (void)runtime::wait_until([&] { return !poller.is_active("us.zoom.xos"); }, std::chrono::milliseconds(500));
    }
    EXPECT_FALSE(poller.is_active("us.zoom.xos"));
    EXPECT_FALSE(poller.any_active());

    const auto before = clock_->now();
    poller.shutdown();
    poller.shutdown();  // a second time does nothing
    // Shutting down must not depend on a further tick: nobody advances the clock here, so a thread
    // sleeping on it has to be woken another way.
    EXPECT_EQ(clock_->now(), before);
}

// The prompt keeps the handle it is given in an optional: the moved-from handle must release nothing.
TEST_F(Poller, AMovedHandleKeepsTheThreadAndTheMovedFromOneOwnsNone) {
    host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    host().start_input(700);
    // Declared outside the block so that it outlives the handles the thread is moved through.
    std::optional<PollerHandle> kept;
    {
        auto poller = spawn_with(1s, system::list_input_processes, [](const auto&, const auto&) {}, clock_);
        ASSERT_TRUE(runtime::wait_until([&] { return poller.is_active("us.zoom.xos"); }));
        kept.emplace(std::move(poller));
        EXPECT_FALSE(poller.any_active());  // NOLINT(bugprone-use-after-move): empty by contract
        PollerHandle assigned;
        assigned = std::move(*kept);
        EXPECT_FALSE(kept->any_active());  // NOLINT(bugprone-use-after-move)
        // Destroys the moved-from handle still inside the optional before building the new one, so
        // this also shows that destroying an empty handle is harmless to the thread.
        kept.emplace(std::move(assigned));
        poller.shutdown();  // stops nothing
    }
    // The block's end has destroyed poller and assigned, both empty by then, and the thread must
    // still be answering.
    ASSERT_TRUE(runtime::wait_until([&] { return kept->is_active("us.zoom.xos"); }));
    kept.reset();
}

}  // namespace
}  // namespace tandrel::detection::poller
