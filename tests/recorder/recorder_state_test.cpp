/*
 * Checks the recorder's state, the JSON form of its status and the auto-stop controller, without
 * an application around them. State tests register a channel's sender with begin, act through a
 * sender or a capture id, and read the effect from the receiver or from status. Controller tests
 * call start and then tick with hand-made instants, so hours pass without waiting, and what a tick
 * answers depends on the ticks before it.
 */
#include "recorder/capture_status.hpp"
#include "recorder/controller.hpp"
#include "recorder/recorder_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tandrel::recorder {
namespace {

using namespace std::chrono_literals;

struct Channel {
    CommandSender sender;
    CommandReceiver receiver;
    static Channel make() {
        auto [tx, rx] = runtime::unbounded_channel<Command>();
        return Channel{std::move(tx), std::move(rx)};
    }
};

TEST(RecorderState, KnowsItsSessionByTheChannelNotTheSender) {
    RecorderState state;
    auto a = Channel::make();
    auto other = Channel::make();
    EXPECT_FALSE(state.send(command::Pause{}));  // nothing registered

    const std::string id = state.begin(a.sender, "us.zoom.xos");
    EXPECT_EQ(id.size(), 36u);
    const CommandSender copy = a.sender;  // another sender of the same channel is the same session
    EXPECT_TRUE(state.is_live(copy));
    EXPECT_FALSE(state.is_live(other.sender));
    EXPECT_FALSE(state.report(other.sender, 5s, true).has_value());
    state.adopt_meeting(other.sender, "m-other");
    state.close(other.sender);

    auto status = state.status();
    ASSERT_TRUE(status);
    // The refused report left no trace: it carried 5 s and paused, yet the status still has 0 ms
    // and is not paused.
    EXPECT_EQ(*status, (CaptureStatus{id, std::nullopt, "Zoom", "Zoom call", 0, false}));

    state.adopt_meeting(copy, "m-1");
    state.adopt_meeting(copy, "m-2");  // the later id replaces the earlier
    EXPECT_EQ(state.status()->meeting_id, "m-2");

    EXPECT_TRUE(state.send(command::Stop{StopReason::User}));
    // The stop is the first command read, because the pause sent before begin had no session to go
    // to and was never queued.
    EXPECT_EQ(a.receiver.try_recv(), Command{command::Stop{StopReason::User}});

    // Closed: pages see nothing, but the session is still registered and still reached.
    state.close(copy);
    EXPECT_FALSE(state.status());
    EXPECT_FALSE(state.is_live(copy));
    EXPECT_TRUE(state.has_session());
    EXPECT_TRUE(state.send(command::Pause{}));
    state.adopt_meeting(copy, "m-3");  // dropped after close
    EXPECT_FALSE(state.report(copy, 1s, false).has_value());

    // A receiver that went away refuses.
    a.receiver = CommandReceiver();
    // Nothing was unregistered, so this refusal comes from the channel, unlike the one at the top
    // of the test.
    EXPECT_FALSE(state.send(command::Pause{}));
}

TEST(RecorderState, ReportsElapsedTimeInWholeMilliseconds) {
    struct Case {
        runtime::Duration elapsed;
        std::uint64_t ms;
    };
    // Part milliseconds are cut off, not rounded: 1.999999999 s gives 1999 and 999,999 ns gives 0.
    // The last case is one millisecond past six hours.
    const std::vector<Case> cases{{1s + 999'999'999ns, 1999}, {999'999ns, 0}, {0ns, 0}, {21'600s + 1ms, 21'600'001}};
    for (const auto& c : cases) {
        RecorderState state;
        auto a = Channel::make();
        state.begin(a.sender, "tandrel.screen");
        auto status = state.report(a.sender, c.elapsed, true);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->elapsed_ms, c.ms);
        EXPECT_TRUE(status->paused);
        EXPECT_EQ(status->title, "Screen recording");
    }
}

TEST(RecorderState, BeginReplacesTheRegisteredSessionAndClosesItsChannel) {
    RecorderState state;
    auto a = Channel::make();
    // Moving the sender leaves the state with the only one. A sender kept in the test would hold
    // the channel open, and is_closed below would be false.
    state.begin(std::move(a.sender), "tandrel.audio");
    auto b = Channel::make();
    state.begin(b.sender, "tandrel.screen");
    EXPECT_TRUE(a.receiver.is_closed());  // its last sender was the slot's
    EXPECT_EQ(state.status()->app_name, "Screen");
}

TEST(RecorderState, ControlOfOneRecordingNeverReachesTheNext) {
    RecorderState state;
    auto a = Channel::make();
    const std::string first = state.begin(a.sender, "us.zoom.xos");
    EXPECT_TRUE(state.send_to(first, command::Pause{}));
    EXPECT_FALSE(state.send_to("A" + first.substr(1), command::Pause{}));
    // The first recording is gone and a second registered before the page's stop arrives.
    EXPECT_FALSE(state.unregister(a.sender));
    auto b = Channel::make();
    const std::string second = state.begin(b.sender, "us.zoom.xos");
    EXPECT_FALSE(state.send_to(first, command::Stop{StopReason::User}));
    EXPECT_EQ(b.receiver.try_recv(), std::nullopt);
    EXPECT_TRUE(state.send_to(second, command::Stop{StopReason::User}));
}

TEST(RecorderState, RemembersAQuitTheSessionCanNoLongerRead) {
    RecorderState state;
    auto a = Channel::make();
    state.begin(a.sender, "us.zoom.xos");
    state.close(a.sender);
    EXPECT_TRUE(state.send(command::Stop{StopReason::Quit}));
    // unregister answers whether the session was sent a quit, so a session that had stopped
    // reading its commands still learns of it.
    EXPECT_TRUE(state.unregister(a.sender));
    EXPECT_FALSE(state.has_session());
    EXPECT_FALSE(state.send(command::Stop{StopReason::Quit}));  // nothing registered: the caller exits itself

    auto b = Channel::make();
    state.begin(b.sender, "us.zoom.xos");
    EXPECT_TRUE(state.send(command::Stop{StopReason::Sleep}));
    // A sleep stop is not a quit, and the quit sent to the first session is not carried over to
    // this one.
    EXPECT_FALSE(state.unregister(b.sender));
}

TEST(RecorderState, TheCommandCodesFollowTheTable) {
    EXPECT_EQ(code_of(command::Stop{StopReason::User}), 0);
    EXPECT_EQ(code_of(command::Stop{StopReason::Quit}), 5);
    EXPECT_EQ(code_of(command::Stop{StopReason::CaptureFailed}), 6);
    EXPECT_EQ(code_of(command::KeepRecording{}), 7);
    EXPECT_EQ(code_of(command::Pause{}), 8);
    EXPECT_EQ(code_of(command::Resume{}), 9);
}

TEST(CaptureStatus, IsWrittenWithItsKeysInOrder) {
    // 0.5 and 0.25 are exact in binary, so the dumped text has no stray digits from turning a
    // float into a double.
    CaptureTick tick{CaptureStatus{"c-1", std::nullopt, "Zoom", "Zoom call", 1500, false}, Levels{0.5f, 0.25f}};
    EXPECT_EQ(to_json(tick).dump(),
              R"({"captureId":"c-1","meetingId":null,"appName":"Zoom","title":"Zoom call","elapsedMs":1500,)"
              R"("paused":false,"levels":{"system":0.5,"microphone":0.25}})");
    tick.status.meeting_id = "m-9";
    EXPECT_EQ(to_json(tick.status)["meetingId"], "m-9");
    EXPECT_TRUE(to_json(std::optional<CaptureStatus>{}).is_null());
}

// Reports, sends and status reads run on three threads at once. Locks taken in opposite orders
// would show as a hang here and not as a failed expectation.
TEST(RecorderState, ConcurrentSendsAndReportsKeepTheLockOrder) {
    RecorderState state;
    auto a = Channel::make();
    state.begin(a.sender, "us.zoom.xos");
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop) (void)state.report(a.sender, 1s, false);
    });
    std::thread controller([&] {
        for (int i = 0; i < 2000; ++i) (void)state.send_to(state.status() ? state.status()->capture_id : "", command::Pause{});
    });
    for (int i = 0; i < 2000; ++i) (void)state.status();
    controller.join();
    // The reporter loops until this is set. Setting it after the sends are done keeps the two
    // contending to the end, and joining the reporter before it would never return.
    stop = true;
    reporter.join();
    EXPECT_GT(a.receiver.queued(), 0u);
}

// ---- the auto-stop controller -------------------------------------------------------------------------------

struct Tick {
    int at_s;
    bool held;
    bool running;
    TickAction expected;
};

// The controller keeps its state from tick to tick, so ticks must be in time order; a test may
// split them over several calls with the same start.
void run_ticks(Controller& controller, runtime::Instant start, const std::vector<Tick>& ticks) {
    for (const auto& t : ticks) {
        EXPECT_EQ(controller.tick(start + std::chrono::seconds(t.at_s), t.held, t.running), t.expected) << "at " << t.at_s << " s";
    }
}

TEST(Controller, CountsDownFromTheFifthQuietSecondAndStops) {
    Controller controller;
    const runtime::Instant start{};
    controller.start(start);
    std::vector<Tick> ticks{{0, true, true, tick_action::Nothing{}}, {1, false, true, tick_action::Nothing{}}};
    for (int q = 1; q <= 4; ++q) ticks.push_back({1 + q, false, true, tick_action::Nothing{}});
    // Silence began at second 1, so q is its length in seconds: at 6 s it is 5 and the countdown
    // shows 10, at 15 s it is 14 and shows 1. Fifteen quiet seconds bring the stop at 16 s.
    for (int q = 5; q <= 14; ++q) ticks.push_back({1 + q, false, true, tick_action::Countdown{static_cast<std::uint32_t>(15 - q)}});
    ticks.push_back({16, false, true, tick_action::Stop{StopReason::MicrophoneQuiet}});
    ticks.push_back({17, false, true, tick_action::Nothing{}});  // stopped: nothing more
    run_ticks(controller, start, ticks);
}

TEST(Controller, TheMicrophoneTakenAgainStartsTheSilenceFromZero) {
    Controller controller;
    const runtime::Instant start{};
    controller.start(start);
    // Six quiet seconds leave 15 - 6 = 9. After the microphone is held at 7 s the silence counts
    // from 8 s, so at 13 s it has lasted five seconds and leaves 10.
    run_ticks(controller, start,
              {{0, false, true, tick_action::Nothing{}},
               {6, false, true, tick_action::Countdown{9}},
               {7, true, true, tick_action::Nothing{}},
               {8, false, true, tick_action::Nothing{}},
               {13, false, true, tick_action::Countdown{10}}});
    // A countdown between whole seconds rounds up.
    EXPECT_EQ(controller.tick(start + 13s + 500ms, false, true), TickAction{tick_action::Countdown{10}});
}

TEST(Controller, KeepRecordingEndsTheQuietRuleButNotTheOthers) {
    Controller controller;
    const runtime::Instant start{};
    controller.start(start);
    run_ticks(controller, start, {{0, false, true, tick_action::Nothing{}}, {6, false, true, tick_action::Countdown{9}}});
    controller.keep_recording();
    // Without keep_recording the silence would have ended the recording at 15 s; at 300 s it still
    // goes on. The application no longer running stops it all the same.
    run_ticks(controller, start, {{7, false, true, tick_action::Nothing{}}, {300, false, true, tick_action::Nothing{}},
                                  {301, false, false, tick_action::Stop{StopReason::AppQuit}}});
}

TEST(Controller, TheApplicationQuittingWinsOverTheTimeLimit) {
    Controller a;
    a.start(runtime::Instant{});
    // Both rules apply at 21,600 s, which is six hours, and the quit is the reason given. The
    // microphone is held so that the quiet rule stays out of it.
    EXPECT_EQ(a.tick(runtime::Instant{} + 21'600s, true, false), TickAction{tick_action::Stop{StopReason::AppQuit}});
    Controller b;
    b.start(runtime::Instant{});
    // The limit is reached at exactly 21,600 s; one second short of it nothing happens.
    EXPECT_EQ(b.tick(runtime::Instant{} + 21'599s, true, true), TickAction{tick_action::Nothing{}});
    EXPECT_EQ(b.tick(runtime::Instant{} + 21'600s, true, true), TickAction{tick_action::Stop{StopReason::TimeLimit}});
    Controller never_started;
    EXPECT_EQ(never_started.tick(runtime::Instant{} + 1s, false, false), TickAction{tick_action::Nothing{}});
    // A clock that went backwards counts as no time at all.
    Controller backwards;
    backwards.start(runtime::Instant{} + 100s);
    EXPECT_EQ(backwards.tick(runtime::Instant{} + 10s, false, true), TickAction{tick_action::Nothing{}});
}

}  // namespace
}  // namespace tandrel::recorder
