/*
 * Drives recording starts against a simulated host and simulated time, entering by three routes:
 * start_recording itself, record requests emitted as events, and the page commands of the bridge.
 * Tests about permissions first set what the host will answer, then start, move time with advance
 * or advance_until, and read the outcome. The outcome is checked together with its traces: the
 * RecordingFlag, the page events, the desktop calls and the log. A test that leaves a recording
 * running must stop it and wait until it has ended.
 */
#include "session_fixture.hpp"

#include "permissions/platform.hpp"
#include "recorder/bridge.hpp"
#include "recorder/recorder_state.hpp"
#include "recorder/recording_flag.hpp"
#include "recorder/start.hpp"

#include <gmock/gmock.h>

#include <vector>

namespace tandrel::recorder::testing {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;
using permissions::Permission;

class Start : public SessionFixture {
protected:
    // Runs the start as a task of its own, so the test keeps the thread that moves time and can
    // look at is_finished() in between.
    runtime::JoinHandle<StartOutcome> spawn_start(std::string app_id, records::RecordingKind kind) {
        return rt->spawn(start_recording(app(), std::move(app_id), kind));
    }
    // Waits for two things, since the end of the live recording and the release of the flag are
    // separate states; a flag still held would make the next start busy.
    void stop_and_settle() {
        (void)app().state<RecorderState>().send(command::Stop{StopReason::User});
        EXPECT_TRUE(advance_until([&] { return !recording_live() && !app().state<RecordingFlag>().is_held(); }, 60s));
    }
};

TEST_F(Start, ConcurrentStartsLetExactlyOneThrough) {
    std::vector<runtime::JoinHandle<StartOutcome>> starts;
    // Odd i takes kZoom and even i the audio app, so the exclusion is shown to hold across apps
    // and not just within one.
    for (int i = 0; i < 8; ++i) starts.push_back(spawn_start(i % 2 ? kZoom : "tandrel.audio", records::RecordingKind::Video));
    // All must be finished before the joins below: join_blocking would hold up the very thread
    // that moves time.
    ASSERT_TRUE(advance_until([&] {
        return std::all_of(starts.begin(), starts.end(), [](auto& s) { return s.is_finished(); });
    }, 5s));
    int started = 0;
    int busy = 0;
    for (auto& s : starts) {
        auto outcome = s.join_blocking();
        ASSERT_TRUE(outcome);
        // Each check adds 0 or 1. With 1 started and 7 busy all eight are accounted for, so none
        // ended as Missing or Refused.
        started += std::holds_alternative<start_outcome::Started>(*outcome);
        busy += std::holds_alternative<start_outcome::Busy>(*outcome);
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(busy, 7);
    // One "desktop-capture" from the one start, at 0 ms.
    ASSERT_EQ(page_events(kCaptureEvent).size(), 1u);
    EXPECT_EQ(page_events(kCaptureEvent).front()["elapsedMs"], 0);
    stop_and_settle();
}

TEST_F(Start, AnUnansweredMicrophoneRequestIsGivenUpAfter120Seconds) {
    (*host)->set_microphone({.status = 0, .answer = {.grant = true, .delivery = sim::Delivery::never}});
    auto start = spawn_start(kZoom, records::RecordingKind::Video);
    // One second short of the limit; the 2 s allowed further down reach 121 s and so cross it.
    advance(119s);
    EXPECT_FALSE(start.is_finished());
    // The flag is taken before the permission is answered, which is what turns other starts away
    // during the wait.
    EXPECT_TRUE(app().state<RecordingFlag>().is_held());
    // Meanwhile every other start is busy.
    EXPECT_EQ(run(start_recording(app(), "tandrel.audio", records::RecordingKind::Audio)), StartOutcome{start_outcome::Busy{}});
    ASSERT_TRUE(advance_until([&] { return start.is_finished(); }, 2s));
    EXPECT_EQ(*start.join_blocking(), StartOutcome{start_outcome::Missing{Permission::Microphone}});
    // Giving up has to release the flag, or later starts would stay busy with nothing running.
    EXPECT_FALSE(app().state<RecordingFlag>().is_held());
    EXPECT_TRUE(page_events(kCaptureEvent).empty());
}

TEST_F(Start, EachAnsweredRequestIsFollowedByAFreshLook) {
    // The microphone is granted at the first request, system audio at the second; the third round finds
    // everything granted.
    (*host)->set_microphone({.status = 0, .answer = {.grant = true, .delivery = sim::Delivery::on_demand}});
    (*host)->set_system_audio({.preflight = 2, .answer = {.grant = true, .delivery = sim::Delivery::on_demand}});
    auto start = spawn_start(kZoom, records::RecordingKind::Audio);
    advance(30s);
    // Answers on demand wait for this call, which returns how many it delivered. Getting 1 both
    // times shows the requests are made one after the other, not together.
    EXPECT_EQ((*host)->deliver_answers(), 1u);
    advance(100s);  // the second request's 120 s count from its own start
    // 130 s have passed since the start began, so one limit shared by both requests would have
    // ended it. Counted per request, 20 s are left.
    EXPECT_FALSE(start.is_finished());
    EXPECT_EQ((*host)->deliver_answers(), 1u);
    ASSERT_TRUE(advance_until([&] { return start.is_finished(); }, 1s));
    EXPECT_EQ(*start.join_blocking(), StartOutcome{start_outcome::Started{}});
    stop_and_settle();
}

TEST_F(Start, ACallWindowWithoutScreenRecordingRecordsTheCallsAudio) {
    (*host)->set_screen({.granted = false});
    // The missing screen permission does not turn into a Missing outcome: the video start still
    // answers Started, and only the prompt tells that it is audio only.
    EXPECT_EQ(run(start_recording(app(), kZoom, records::RecordingKind::Video)), StartOutcome{start_outcome::Started{}});
    EXPECT_THAT(desktop_calls(), ::testing::Contains("prompt message audioOnly"));
    EXPECT_EQ((*host)->calls_of(sim::Operation::screen_request).size(), 0u);
    stop_and_settle();
}

TEST_F(Start, RecordRequestsThatStartNothing) {
    diagnostics::Capture lines;
    // One fault each: no object, no appId, no kind, and a kind in the wrong case. That makes the
    // four log lines counted below.
    const std::vector<nlohmann::ordered_json> bad{
        nlohmann::ordered_json("not an object"),
        nlohmann::ordered_json{{"kind", "video"}},
        nlohmann::ordered_json{{"appId", kZoom}},
        nlohmann::ordered_json{{"appId", kZoom}, {"kind", "Video"}},
    };
    // Emitting succeeds even for a bad payload; the rejection shows only in the log.
    for (const auto& payload : bad) ASSERT_TRUE(app().emit(kRecordRequestedEvent, payload));
    // Well formed but for an unknown app, so it gets its own log line and does not raise the count
    // of bad requests.
    request_recording("org.example.unknown", "video");
    advance(1s);
    EXPECT_EQ(count_lines(lines, "bad record request: "), 4u) << lines.text();
    EXPECT_EQ(count_lines(lines, "ignored a record request for org.example.unknown"), 1u);
    EXPECT_TRUE(desktop_calls().empty());

    // Signed out: nothing logged, nothing shown, the flag untouched.
    ASSERT_TRUE(store->clear());
    EXPECT_EQ(run(start_recording(app(), kZoom, records::RecordingKind::Video)), StartOutcome{start_outcome::Refused{}});
    EXPECT_FALSE(app().state<RecordingFlag>().is_held());
    EXPECT_TRUE(desktop_calls().empty());
}

TEST_F(Start, AMissingPermissionOfARequestedRecordingIsShownInThePrompt) {
    (*host)->set_microphone({.status = 2});
    request_recording(kZoom, "video");
    // A request by event hands back no outcome, so the first desktop call is the sign that it was
    // handled.
    ASSERT_TRUE(advance_until([&] { return !desktop_calls().empty(); }, 2s));
    EXPECT_EQ(desktop_calls(), std::vector<std::string>{"prompt message needsMicrophone"});
    EXPECT_EQ(desktop->prompt(), std::optional<PromptView>(prompt_view::Message{Notice::NeedsMicrophone, Permission::Microphone}));
}

TEST_F(Start, APageStartOfTheScreenAsksOnceAndThenOpensTheSettings) {
    (*host)->set_screen({.granted = false});
    // This state belongs to the process, not the fixture, so it is cleared before and after: an
    // ask made in one test must not count in another.
    permissions::platform::forget_process_state_for_tests();
    auto answer = run(bridge::desktop_start_recording(app(), kind::ManualSource::Screen));
    EXPECT_EQ(bridge::to_json(answer).dump(), R"({"started":false,"missing":"screen"})");
    EXPECT_EQ((*host)->calls_of(sim::Operation::screen_request).size(), 1u);
    advance(1s);
    const shell::headless::Opened pane{shell::headless::Opened::Kind::Url,
                                       std::string{permissions::settings_address(Permission::Screen)}};
    EXPECT_THAT(backend->opened(), ::testing::Contains(pane));
    permissions::platform::forget_process_state_for_tests();
}

TEST_F(Start, PageCommandsSeeAndControlOnlyTheLiveRecording) {
    EXPECT_TRUE(bridge::desktop_recording(app()).is_null());
    auto answer = run(bridge::desktop_start_recording(app(), kind::ManualSource::Audio));
    EXPECT_TRUE(answer.started);
    const auto status = bridge::desktop_recording(app());
    EXPECT_EQ(status["appName"], "Audio");
    EXPECT_EQ(status["elapsedMs"], 0);
    EXPECT_TRUE(status["meetingId"].is_null());
    // A second start while one runs: busy, answered without a permission.
    EXPECT_EQ(bridge::to_json(run(bridge::desktop_start_recording(app(), kind::ManualSource::Screen))).dump(),
              R"({"started":false,"missing":null})");
    std::string id = status["captureId"];
    std::string upper = id;
    // The unsigned char parameter matters: std::toupper is undefined for negative char values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Ids are compared exactly. The refused upper-case id must also leave the recording alone,
    // since the next line still has to find it live.
    EXPECT_FALSE(bridge::desktop_control_recording(app(), upper, bridge::CaptureAction::Stop));
    EXPECT_TRUE(bridge::desktop_control_recording(app(), id, bridge::CaptureAction::Stop));
    ASSERT_TRUE(advance_until([&] { return !recording_live(); }, 20s));
    // A null capture event is how the page learns that the recording is over.
    EXPECT_TRUE(page_events(kCaptureEvent).back().is_null());
    EXPECT_FALSE(bridge::desktop_control_recording(app(), id, bridge::CaptureAction::Pause));
    EXPECT_TRUE(bridge::desktop_recording(app()).is_null());
}

TEST(CaptureAction, IsReadExactly) {
    EXPECT_EQ(*bridge::read_capture_action("stop"), bridge::CaptureAction::Stop);
    EXPECT_EQ(*bridge::read_capture_action("pause"), bridge::CaptureAction::Pause);
    EXPECT_FALSE(bridge::read_capture_action("Stop"));
    // A JSON value that is no string gives an empty result instead of throwing.
    EXPECT_FALSE(bridge::read_capture_action(3));
}

}  // namespace
}  // namespace tandrel::recorder::testing
