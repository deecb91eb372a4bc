// A recording's live transcript from `start` to the speech report, against the local service on virtual time.

#include "lane_fixture.hpp"

#include "live_transcript/bridge.hpp"
#include "live_transcript/start.hpp"
#include "shell/headless/headless_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tandrel::live_transcript::testing {
namespace {

using lines::Speaker;
using local_service::Route;
using namespace std::chrono_literals;

// 100 ms of stereo at 48 kHz: a tone, so that every frame carries sound.
std::vector<float> block(std::size_t frames = 4800) {
    // The samples are interleaved, left then right, so 4,800 frames need 9,600 values. At 48,000
    // frames a second that is 100 ms.
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // The tone has a peak of 0.25 and advances 0.05 radians a frame, about 382 Hz at 48 kHz.
        // Its phase starts afresh with every block.
        const float v = 0.25f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
        samples[2 * i] = v;
        samples[2 * i + 1] = v;
    }
    return samples;
}

// For tests that build a `Transcriber` by hand and so need the lane fixture but no app or window.
class Finishing : public LaneFixture {};

// Keeps the order in which the service received the reports, so retries can be counted and their
// bodies compared.
std::vector<std::string> speech_bodies(const local_service::LocalService& service) {
    std::vector<std::string> bodies;
    for (const auto& request : service.requests()) {
        if (request.route == Route::Speech) bodies.push_back(request.body);
    }
    return bodies;
}

// Adds a headless app with one window to the lane fixture, so that a transcript can be started,
// read and shown through the app handle as in a running program.
class Transcript : public LaneFixture {
protected:
    void SetUp() override {
        auto owned = std::make_unique<shell::headless::HeadlessBackend>();
        // The plain pointer is taken before the backend moves into the app, which owns it from
        // then on. It is usable only while the app exists.
        backend = owned.get();
        shell::Context context;
        context.package.identifier = "com.tandrel.transcript-test";
        context.package.product_name = "Tandrel";
        // The fixture keeps ownership of the runtime, so this pointer's deleter does nothing;
        // deleting here as well would free it twice. The app must therefore be finished with it
        // before the fixture takes it down.
        runtime = std::shared_ptr<runtime::Runtime>(rt.get(), [](runtime::Runtime*) {});
        auto built = shell::Builder().args({"tandrel"}).runtime(runtime).build(std::move(context), std::move(owned));
        ASSERT_TRUE(built.has_value()) << built.error().message;
        app.emplace(std::move(*built));
        ASSERT_TRUE(app->start({}).has_value());
        backend->pump();
        // `start` is handed only the app handle, the capture id, the meeting id's receiver and the
        // timeline. The API client, the table of transcripts and the speech service have to be
        // registered on the handle before it is called.
        app->handle().manage(api);
        app->handle().manage(std::make_shared<bridge::LiveTranscripts>());
        app->handle().manage(std::make_shared<SpeechService>(SpeechService{service->realtime_url(), connector}));
        shell::WindowOptions options;
        options.label = "main";
        options.page = shell::RemotePage{"https://app.example/app"};
        ASSERT_TRUE(app->handle().create_window(std::move(options)).has_value());
        backend->pump();
    }
    void TearDown() override {
        // The framework runs this even when an assertion in `SetUp` failed, so the app may not
        // exist. It is cleaned up before the base fixture because it uses the runtime that the
        // fixture owns.
        if (app) app->handle().cleanup_before_exit();
        LaneFixture::TearDown();
    }

    Started start_transcript() {
        return live_transcript::start(app->handle(), "capture-7", meeting_receiver, timeline);
    }

    // Pushes `tenths` blocks of 100 ms into the lane from `from_ms` on.
    static void push(TranscriptFeed& feed, records::AudioSource source, std::int64_t from_ms, int tenths) {
        const auto samples = block();
        for (int i = 0; i < tenths; ++i) feed.push(source, from_ms + i * 100, samples);
    }

    shell::headless::HeadlessBackend* backend = nullptr;
    std::shared_ptr<runtime::Runtime> runtime;
    // Declared last so that it is destroyed first, before the runtime pointer it was built with.
    std::optional<shell::App> app;
};

TEST_F(Transcript, BothLanesGiveLinesWithNamesHideTheEchoAndReportWhoSpokeWhen) {
    diagnostics::Capture capture;
    // Ann is speaking on the meeting page from the start.
    timeline->observe(0, speakers::meet::Roster{{{std::string("Ann"), true, false}}});
    // The service hands out these scripts in the order of connections, which is why the test below
    // opens the lanes one after the other.
    service->set_scripts({
        // The far side, which connects first.
        {{{"okay", 0.2, 0.5}, {"thank", 0.6, 0.9}, {"you", 0.9, 1.1}, {"so", 1.2, 1.3}, {"much", 1.3, 1.5}}},
        // The microphone: the far side's words leaking in, then the user's own.
        {{{"thank", 0.6, 0.9}, {"you", 0.9, 1.1}}, {{"see", 3.0, 3.3}, {"you", 3.3, 3.6}, {"tomorrow", 3.6, 4.2}}},
    });
    auto [feed, transcriber] = start_transcript();
    EXPECT_EQ(bridge::desktop_live_transcript(app->handle()).dump(),
              R"({"captureId":"capture-7","status":"connecting","names":"off","lines":[]})");
    // The lanes connect only once the meeting id is known; the status read above is still
    // connecting for that reason.
    publish_meeting();
    push(*feed, records::AudioSource::App, 0, 1);
    // Waiting for the far side's connection before the microphone gets any audio fixes which lane
    // receives which script.
    ASSERT_TRUE(runtime::wait_until([&] { return service->realtime_connections().size() == 1; }));
    push(*feed, records::AudioSource::Mic, 0, 1);
    ASSERT_TRUE(runtime::wait_until([&] { return service->realtime_connections().size() == 2; }));
    // With the block already sent, each lane gets 60 blocks, or 6 s, which covers the last
    // scripted word ending at 4.2 s.
    push(*feed, records::AudioSource::App, 100, 59);
    push(*feed, records::AudioSource::Mic, 100, 59);

    // The microphone's "thank you" is missing because it echoes the far side's line. The times are
    // those of the scripted words, 0.2 s to 1.5 s and 3.0 s to 4.2 s, not the estimates made at
    // the commit.
    const std::string expected_lines =
        R"([{"id":1,"speaker":"them","text":"okay thank you so much","isFinal":true,"startMs":200,"endMs":1500,"name":"Ann"},)"
        R"({"id":3,"speaker":"me","text":"see you tomorrow","isFinal":true,"startMs":3000,"endMs":4200,"name":null}])";
    std::string seen;
    // Two lines may already be there with estimated spans, so the wait also looks for times that
    // only the word timings give.
    ASSERT_TRUE(runtime::wait_until([&] {
        auto lines = bridge::desktop_live_transcript(app->handle())["lines"];
        seen = lines.dump();
        return lines.size() == 2 && lines[1]["startMs"] == 3000 && lines[0]["endMs"] == 1500;
    })) << seen;
    // The ids depend on which lane's first text came first; the rest is exact.
    auto lines = bridge::desktop_live_transcript(app->handle())["lines"];
    lines[0]["id"] = 1;
    lines[1]["id"] = 3;
    EXPECT_EQ(lines.dump(), expected_lines);
    EXPECT_EQ(bridge::desktop_live_transcript(app->handle())["status"], "live");

    // The page saw the lines as they came: partials first, one event per change.
    backend->pump();
    bool partial_seen = false;
    for (const auto& event : backend->headless_window("main")->events()) {
        EXPECT_EQ(event.event, "desktop-transcript");
        for (const auto& line : event.payload["lines"]) partial_seen = partial_seen || line["isFinal"] == false;
    }
    EXPECT_TRUE(partial_seen);

    // Closing both feeds lets the lanes end by themselves; `finish` would otherwise wait for them
    // until its time limit. It is called on a moved transcriber, which must not be used
    // afterwards.
    feed->lane(Speaker::Me).close();
    feed->lane(Speaker::Them).close();
    auto finishing = rt->spawn(std::move(transcriber).finish());
    ASSERT_TRUE(runtime::wait_until([&] { return finishing.is_finished(); }));
    // Times are in seconds. The leaked "thank you" at 0.6 s to 1.1 s is absent from the user's own
    // speech, because hidden lines are not reported.
    EXPECT_THAT(speech_bodies(*service),
                ::testing::ElementsAre(R"({"participants":[{"intervals":[[0.2,1.5]],"name":"Ann"}],"self":[[3.0,4.2]]})"));
    EXPECT_TRUE(runtime::wait_until([&] {
        auto connections = service->realtime_connections();
        return connections.size() == 2 && connections[0].client_closed && connections[1].client_closed;
    }));
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
    // `front()` is evaluated only if the check fails, when the list has an entry.
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

// The meeting id is never published here. Both lanes hold 2 s of audio but must end as soon as
// their feeds close, without a token request, a connection or a report, and without using up the
// time limit for slow lanes.
TEST_F(Transcript, ARecordingStoppedBeforeTheServiceKnewItConnectsNowhereAndReportsNothing) {
    diagnostics::Capture capture;
    auto [feed, transcriber] = start_transcript();
    push(*feed, records::AudioSource::App, 0, 20);
    push(*feed, records::AudioSource::Mic, 0, 20);
    feed->lane(Speaker::Me).close();
    feed->lane(Speaker::Them).close();
    auto finishing = rt->spawn(std::move(transcriber).finish());
    ASSERT_TRUE(step_until([&] { return finishing.is_finished(); }));
    EXPECT_LT(since_start(), 1s);
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(service->realtime_connections().empty());
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
}

// A 503 is tried again, so four faults take five attempts with 1 + 2 + 4 + 8 = 15 s of waiting. A
// 400 would fail the same way again, so it gets one attempt and a log line.
TEST_F(Transcript, TheReportIsRetriedOnlyForFailuresThatMayPass) {
    struct Case {
        local_service::Fault fault;
        int times;
        std::size_t attempts;
        double seconds;
        std::string message;
    };
    const std::vector<Case> cases{
        {local_service::Fault::error(503, "BUSY", "later"), 4, 5, 15.0, ""},
        {local_service::Fault::error(400, "BAD_REQUEST", "no"), 1, 1, 0.0,
         "could not report who spoke when: HTTP 400 BAD_REQUEST: no"},
    };
    publish_meeting();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        diagnostics::Capture capture;
        // Clears the previous case's reports, since the bodies counted below must come from this
        // case alone.
        service->clear_requests();
        service->script(Route::Speech, c.fault, c.times);
        auto [feed, transcriber] = start_transcript();
        feed->lane(Speaker::Me).close();
        feed->lane(Speaker::Them).close();
        const auto began = clock->now();
        auto finishing = rt->spawn(std::move(transcriber).finish());
        ASSERT_TRUE(step_until([&] { return finishing.is_finished(); }));
        // Waits of 1, 2, 4 and 8 s: at least 15 s, and short of another doubled wait (16 s) even when the
        // sockets let virtual time run on during the five exchanges.
        EXPECT_TRUE(lasted(std::chrono::duration<double>(clock->now() - began).count(), c.seconds, 15.0));
        // Every attempt sends the same body; with no lines both lists are empty.
        EXPECT_EQ(speech_bodies(*service), std::vector<std::string>(c.attempts, R"({"participants":[],"self":[]})"));
        // Failures followed by a success leave no trace in the log; only a report that is finally
        // given up does.
        if (c.message.empty()) {
            EXPECT_TRUE(capture.lines().empty()) << capture.text();
        } else {
            EXPECT_THAT(capture.lines(), ::testing::ElementsAre(c.message));
        }
    }
}

// Stands for a lane that does not end in time: its 60 s go well beyond the 15 s that `finish`
// waits.
runtime::Task<void> sleep_for_a_minute() { co_await runtime::sleep(60s); }

TEST_F(Finishing, LanesStillRunningAfterFifteenSecondsAreLeftAndTheReportGoesOut) {
    diagnostics::Capture capture;
    publish_meeting();
    // Written straight into the transcript, as no real lane runs here; 1,000..2,500 becomes
    // [1.0,2.5] in the report.
    shared->commit(Speaker::Me, "still here", 1000, 2500);
    live_transcript::Transcriber transcriber{{rt->spawn(sleep_for_a_minute()), rt->spawn(sleep_for_a_minute())},
                                             shared, meeting_receiver, api};
    auto finishing = rt->spawn(std::move(transcriber).finish());
    // Waiting for the lanes involves no socket, so the clock is exact here; the report then needs no time.
    ASSERT_TRUE(step_until([&] { return !capture.lines().empty(); }));
    // Measured as soon as the log line appears, before the report's exchange over a socket can add
    // to the virtual time.
    EXPECT_TRUE(lasted(std::chrono::duration<double>(since_start()).count(), 15.0));
    ASSERT_TRUE(runtime::wait_until([&] { return finishing.is_finished(); }));
    EXPECT_THAT(capture.lines(), ::testing::ElementsAre("live transcript: the streams did not close in time"));
    EXPECT_THAT(speech_bodies(*service), ::testing::ElementsAre(R"({"participants":[],"self":[[1.0,2.5]]})"));
}

// The `?` would end the path of the request address and turn the rest into a query, so the id is
// refused before anything is sent and the reason is logged.
TEST_F(Finishing, AMeetingIdThatWouldChangeTheRequestGetsNoReport) {
    diagnostics::Capture capture;
    meeting_sender.send(std::string("mtg_1?x=1"));
    live_transcript::Transcriber transcriber{{rt->spawn(sleep_for_a_minute()), rt->spawn(sleep_for_a_minute())},
                                             shared, meeting_receiver, api};
    // Aborted tasks count as ended, so `finish` goes straight on to the report and the log holds
    // no line about streams that did not close.
    transcriber.handles[0].abort();
    transcriber.handles[1].abort();
    auto finishing = rt->spawn(std::move(transcriber).finish());
    ASSERT_TRUE(step_until([&] { return finishing.is_finished(); }));
    EXPECT_TRUE(service->requests().empty());
    EXPECT_THAT(capture.lines(), ::testing::ElementsAre(
                                     "could not report who spoke when: the meeting id cannot be used in a request address"));
}

}  // namespace
}  // namespace tandrel::live_transcript::testing
