// The streaming lanes against the local service's realtime interface, on virtual time.

#include "lane_fixture.hpp"

#include "runtime/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tandrel::live_transcript::testing {
namespace {

using lines::Speaker;
using local_service::RealtimeFault;
using shared::TranscriptStatus;
using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 3200;

std::vector<double> gaps(const std::vector<runtime::Instant>& times) {
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i) out.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    return out;
}

class Lanes : public LaneFixture {
protected:
    // Waits (in real time) until the lane has logged `failures` connection failures and sits in its pause, the
    // one timer on the clock: only then may virtual time move without shifting what the lane does next.
    bool parked_after(const diagnostics::Capture& log, std::size_t failures) {
        return runtime::wait_until([&] {
            return count(log, "could not connect") == failures && clock->pending_timers() == 1 && quiet();
        });
    }
};

TEST_F(Lanes, ConnectionAttemptsBackOffWithANewTokenEachAndKeepTheNewestThirtySeconds) {
    diagnostics::Capture log;
    service->script_realtime(RealtimeFault::refuse(), 7);
    auto tokens = std::make_shared<TimedTokens>(meeting_tokens());
    auto lane = start_lane(Speaker::Them, tokens);
    const auto meeting_id = publish_meeting();
    for (int i = 0; i < 400; ++i) lane.items.send(session::FeedItem::audio(frame_at(i * 100)));

    for (std::size_t attempt = 1; attempt <= 7; ++attempt) {
        ASSERT_TRUE(parked_after(log, attempt)) << "attempt " << attempt;
        while (tokens->calls().size() == attempt) clock->advance(100ms);
    }
    const auto calls = tokens->calls();
    EXPECT_THAT(gaps(calls), ::testing::ElementsAre(1.0, 2.0, 4.0, 8.0, 10.0, 10.0, 10.0));

    // The eighth attempt is accepted: the backlog holds the newest 300 frames of the 400.
    ASSERT_TRUE(runtime::wait_until([&] {
        auto connections = service->realtime_connections();
        return connections.size() == 8 && connections.back().audio_messages == 300;
    }));
    const auto connections = service->realtime_connections();
    std::set<std::string> distinct;
    for (const auto& connection : connections) {
        EXPECT_TRUE(connection.token_accepted);
        distinct.insert(connection.token);
    }
    EXPECT_EQ(distinct.size(), 8u) << "a token was used twice";
    EXPECT_EQ(connections.back().audio_bytes, 300 * kFrameBytes);
    EXPECT_EQ(count(log, "live transcript (Them): could not connect: the WebSocket handshake failed"), 7u);
    // The token travels in the address's query: neither appears in a diagnostic.
    EXPECT_EQ(log.text().find("stt_"), std::string::npos);
    EXPECT_EQ(log.text().find("realtime"), std::string::npos);
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
    EXPECT_FALSE(meeting_id.empty());
}

TEST_F(Lanes, AConnectionThatHangsTimesOutAfterTenSeconds) {
    diagnostics::Capture log;
    service->script_realtime(RealtimeFault::hang(), 1);
    auto tokens = std::make_shared<TimedTokens>(meeting_tokens());
    auto lane = start_lane(Speaker::Me, tokens);
    publish_meeting();
    lane.items.send(session::FeedItem::audio(frame_at(0)));
    // Connected and waiting for the handshake's answer: the connect limit is the one timer.
    ASSERT_TRUE(runtime::wait_until(
        [&] { return service->realtime_connections().size() == 1 && clock->pending_timers() == 1 && quiet(); }));
    while (count(log, "could not connect") == 0) {
        clock->advance(100ms);
        ASSERT_TRUE(runtime::wait_until([&] { return clock->pending_timers() == 1 && quiet(); }));
    }
    while (tokens->calls().size() == 1) clock->advance(100ms);
    EXPECT_EQ(count(log, "live transcript (Me): could not connect: timed out"), 1u);
    EXPECT_THAT(gaps(tokens->calls()), ::testing::ElementsAre(11.0));
}

// The session's length counts from the service's "session_started".
TEST_F(Lanes, ASessionShorterThanTenSecondsIsFollowedByAPauseALongerOneByAnImmediateReconnect) {
    for (auto seconds : {9s, 9s, 11s, 9s}) service->script_realtime(RealtimeFault::close_after(seconds), 1);
    auto tokens = std::make_shared<TimedTokens>(meeting_tokens());
    auto lane = start_lane(Speaker::Them, tokens);
    publish_meeting();
    // Audio keeps coming, 100 ms of it for every 100 ms of time.
    for (std::int64_t next_frame = 0; tokens->calls().size() < 5 && next_frame < 60'000; next_frame += 100) {
        lane.items.send(session::FeedItem::audio(frame_at(next_frame)));
        ASSERT_TRUE(runtime::wait_until([&] { return settled(); }));
        clock->advance(100ms);
    }
    // 9 s then a pause of 1 s; 9 s then 2 s; 11 s and at once, the delay back at 1 s; 9 s then 1 s.
    const auto measured = gaps(tokens->calls());
    const std::vector<double> expected{10.0, 11.0, 11.0, 10.0};
    ASSERT_EQ(measured.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(lasted(measured[i], expected[i])) << "gap " << i;
}

TEST_F(Lanes, AServiceThatNeverStartsTheSessionIsLeftAfterTenSecondsAndTheDelayGrows) {
    service->script_realtime(RealtimeFault::no_session_start(), 3);
    auto tokens = std::make_shared<TimedTokens>(meeting_tokens());
    auto lane = start_lane(Speaker::Them, tokens);
    publish_meeting();
    for (int i = 0; i < 50; ++i) lane.items.send(session::FeedItem::audio(frame_at(i * 100)));
    // Each token is followed by a connection; time moves only once the service has it, so that no step falls
    // into a handshake and lengthens the wait that begins after it.
    const auto connected = [&] { return service->realtime_connections().size() >= tokens->calls().size(); };
    ASSERT_TRUE(step_until([&] { return tokens->calls().size() == 4; }, std::chrono::milliseconds(100),
                           std::chrono::seconds(60), connected));
    // 10 s waiting for the start each time, then pauses of 1, 2 and 4 s.
    const auto measured = gaps(tokens->calls());
    const std::vector<double> expected{11.0, 12.0, 14.0};
    ASSERT_EQ(measured.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(lasted(measured[i], expected[i])) << "gap " << i;
    // No audio went to a session that had not started; the fourth gets the backlog.
    ASSERT_TRUE(runtime::wait_until([&] { return service->realtime_connections().back().audio_messages == 50; }));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(service->realtime_connections()[i].audio_messages, 0u);
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

TEST_F(Lanes, AServiceErrorEitherEndsTheLaneForTheRecordingOrReconnects) {
    struct Case {
        std::string type;
        bool gives_up;
    };
    for (const Case& c : {Case{"quota_exceeded", true}, Case{"unaccepted_terms", true}, Case{"input_error", false}}) {
        SCOPED_TRACE(c.type);
        diagnostics::Capture log;
        service->script_realtime(RealtimeFault::send_error(c.type, "not now"), 1);
        const auto before = service->realtime_connections().size();
        shared = std::make_shared<shared::Shared>("capture-1", timeline, publisher.publisher());
        auto lane = start_lane(Speaker::Them);
        if (!meeting_receiver.get()) publish_meeting();
        for (int i = 0; i < 10; ++i) lane.items.send(session::FeedItem::audio(frame_at(i * 100)));
        ASSERT_TRUE(runtime::wait_until([&] { return count(log, "live transcript (Them): " + c.type + ": not now") == 1; }));
        drive_until([] { return false; }, 500ms, std::chrono::milliseconds(1500));
        for (int i = 10; i < 20; ++i) lane.items.send(session::FeedItem::audio(frame_at(i * 100)));
        const auto made = [&] { return service->realtime_connections().size() - before; };
        if (c.gives_up) {
            drive_until([] { return false; }, 1s, std::chrono::milliseconds(1500));
            EXPECT_EQ(made(), 1u);
            EXPECT_EQ(shared->snapshot().status, TranscriptStatus::Unavailable);
        } else {
            // Time stops once the lane is live again: driven on freely, a loaded machine could let the idle
            // lane's ping outlast its limit in virtual time before its pong was read.
            EXPECT_TRUE(drive_until(
                [&] { return made() >= 2 && shared->snapshot().status == TranscriptStatus::Live; }, 1s));
        }
        lane.items = {};
        ASSERT_TRUE(drive_until([&] { return lane.task.is_finished(); }));
        publisher.take();
    }
}

TEST_F(Lanes, AServiceThatStopsReadingIsLeftAfterTheWriteLimitAndOnlyTheBacklogIsKept) {
    service->script_realtime(RealtimeFault::stop_reading(), 1);
    auto lane = start_lane(Speaker::Them);
    publish_meeting();
    lane.items.send(session::FeedItem::audio(frame_at(0)));
    ASSERT_TRUE(runtime::wait_until([&] {
        auto connections = service->realtime_connections();
        return !connections.empty() && connections.front().started;
    }));
    // Far more than the backlog and the socket buffers hold: the lane's writes back up. Each frame's first
    // sample is its number.
    constexpr int kLast = 8000;
    for (int i = 1; i <= kLast; ++i) {
        lane.items.send(session::FeedItem::audio(frame_at(i * 100, static_cast<std::int16_t>(i))));
    }
    // Audio keeps coming in real time until the lane has left the connection, by a write that did not go in
    // time or a ping that went unanswered.
    int last = kLast;
    for (int step = 0; step < 200 && service->realtime_connections().size() < 2; ++step) {
        for (int i = 0; i < 5; ++i, ++last) {
            lane.items.send(session::FeedItem::audio(frame_at((last + 1) * 100, static_cast<std::int16_t>(last + 1))));
        }
        ASSERT_TRUE(runtime::wait_until([&] { return quiet(); }));
        clock->advance(500ms);
    }
    ASSERT_EQ(service->realtime_connections().size(), 2u);
    // The new connection gets what the backlog kept and had not sent: never more than the newest 30 s, up to
    // the newest frame.
    ASSERT_TRUE(runtime::wait_until(
        [&] { return service->realtime_connections().back().newest_first_sample == static_cast<std::int16_t>(last); }));
    const auto resent = service->realtime_connections().back();
    EXPECT_GT(resent.audio_messages, 0u);
    EXPECT_LE(resent.audio_messages, 300u);
    EXPECT_EQ(resent.audio_bytes, resent.audio_messages * kFrameBytes);
}

// A link that moves every frame in time, but less audio a second than a second of it: what waits for it stays
// at the backlog's limit, what the service hears keeps up with the newest audio, and what it says reaches
// the transcript while the lane is still behind.
TEST_F(Lanes, ALinkSlowerThanTheAudioQueuesNoMoreThanTheBacklogLimit) {
    // About 4.3 KB a frame on the wire: some 4.6 frames a second get through of the 10 that come.
    service->script_realtime(RealtimeFault::slow_reading(20'000), -1);
    // In seconds of the audio the service has read, which is some 270 s in the ten minutes.
    service->set_scripts({{{{"first", 20.0, 20.5}}, {{"second", 100.0, 100.5}}, {{"third", 200.0, 200.5}}}});
    auto lane = start_lane(Speaker::Them);
    publish_meeting();
    constexpr int kSeconds = 600;
    std::int64_t worst_lag = 0;
    int frames = 0;
    for (int second = 0; second < kSeconds; ++second) {
        for (int i = 0; i < 10; ++i, ++frames) {
            lane.items.send(session::FeedItem::audio(frame_at(frames * 100, static_cast<std::int16_t>(frames + 1))));
        }
        ASSERT_TRUE(runtime::wait_until([&] { return settled(); }));
        const auto connections = service->realtime_connections();
        if (second >= 60 && !connections.empty() && connections.back().newest_first_sample) {
            worst_lag = std::max<std::int64_t>(worst_lag, frames - *connections.back().newest_first_sample);
        }
        clock->advance(1s);
    }
    // The newest frame the service has read is at most the backlog's 30 s (300 frames) behind the newest
    // audio, plus the second just sent and what the socket and the line between the two hold (some 80 KB:
    // under 20 frames).
    EXPECT_LE(worst_lag, 300 + 10 + 60) << "frames between the newest audio and the newest heard";
    std::vector<std::string> heard;
    for (const auto& line : shared->snapshot().lines) heard.push_back(line.text);
    EXPECT_THAT(heard, ::testing::ElementsAre("first", "second", "third"));
    // Every frame went within the write limit, and the lane, behind all along, still pinged through the long
    // spells between lines; every ping was answered in time: the one connection was kept.
    const auto connections = service->realtime_connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_GE(connections.front().pings, 30u);
    EXPECT_EQ(shared->snapshot().status, TranscriptStatus::Live);
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

// A peer gone without a word (a network change that sent neither FIN nor RST, a relay whose service behind it
// has gone) takes the lane's writes as if all were well: only its silence gives it away, to a lane that is
// behind as to one that keeps up.
TEST_F(Lanes, AServiceThatFallsSilentWithoutClosingIsLeftAfterAnUnansweredPing) {
    struct Case {
        std::string name;
        RealtimeFault fault;
        std::size_t frame_bytes;
        bool says_a_line;  // before it falls silent, with the last audio it reads as messages
        double slack;      // how much later than 15 s after its last word the lane may leave it
    };
    const std::vector<Case> cases{
        // Small frames, 100 ms of them every 100 ms: nowhere near enough to fill a socket buffer. The service says
        // nothing after its session start.
        {"a link that keeps up", RealtimeFault::go_silent(10), 64, false, 0.75},
        // Full frames over 20 KB/s, less than half of what comes: the lane never catches up, and the line goes on
        // taking its frames after the service's one line (heard in full, with its second of silence, at 35
        // frames). The lane pings and leaves between two frames, and a frame can wait here some 3 s for the
        // line to take it.
        {"a link slower than the audio", RealtimeFault::go_silent(35).over_slow_line(20'000), kFrameBytes, true, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics::Capture log;
        service->script_realtime(c.fault, 1);
        if (c.says_a_line) service->set_scripts({{{{"first", 2.0, 2.5}}}});
        const auto before = service->realtime_connections().size();
        shared = std::make_shared<shared::Shared>("capture-1", timeline, publisher.publisher());
        auto tokens = std::make_shared<TimedTokens>(meeting_tokens());
        auto lane = start_lane(Speaker::Me, tokens);
        if (!meeting_receiver.get()) publish_meeting();
        std::optional<runtime::Instant> silent_since;
        for (std::int64_t ms = 0; ms < 60'000 && service->realtime_connections().size() < before + 2; ms += 100) {
            lane.items.send(session::FeedItem::audio(frame_at(ms, 1000, c.frame_bytes)));
            ASSERT_TRUE(runtime::wait_until([&] { return settled(); }));
            // The lane may not have connected yet: there is no connection to look at before it has.
            const auto connections = service->realtime_connections();
            if (!silent_since && connections.size() > before &&
                connections[before].audio_messages == c.fault.audio_messages) {
                silent_since = clock->now();
            }
            clock->advance(100ms);
        }
        ASSERT_TRUE(silent_since.has_value());
        ASSERT_EQ(tokens->calls().size(), 2u) << "the lane never noticed";
        // 5 s after the service's last word the ping, then 10 s for its answer; the session had lasted long
        // enough to be reopened at once.
        const auto first = service->realtime_connections()[before];
        const runtime::Instant last_word = c.says_a_line ? *silent_since : first.at;
        EXPECT_TRUE(lasted(std::chrono::duration<double>(tokens->calls()[1] - last_word).count(), 15.0, c.slack));
        EXPECT_GT(tokens->calls()[1], *silent_since + 10s) << "left while it still answered";
        if (c.says_a_line) {
            const auto lines = shared->snapshot().lines;
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, "first");
        }
        ASSERT_TRUE(runtime::wait_until([&] {
            auto connections = service->realtime_connections();
            return connections.size() == before + 2 && connections.back().audio_messages > 0;
        }));
        // The page saw the link go and come back.
        std::vector<TranscriptStatus> statuses;
        for (const auto& update : publisher.take()) {
            if (statuses.empty() || statuses.back() != update.status) statuses.push_back(update.status);
        }
        EXPECT_THAT(statuses, ::testing::ElementsAre(TranscriptStatus::Live, TranscriptStatus::Connecting,
                                                     TranscriptStatus::Live));
        EXPECT_EQ(count(log, "live transcript (Me): the service stopped answering"), 1u);
        lane.items = {};
        ASSERT_TRUE(drive_until([&] { return lane.task.is_finished(); }));
    }
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

// A recording that stops while the lane is far behind: its last backlog takes tens of seconds to go, and what
// the service says meanwhile (a line made final, another opened) must not be lost when the lane ends.
TEST_F(Lanes, WhatTheServiceSaysWhileTheLastBacklogGoesOutReachesTheTranscript) {
    // About 4.3 KB a frame on the wire: the 300 frames take some 26 s.
    service->script_realtime(RealtimeFault::slow_reading(50'000), 1);
    // In seconds of the audio the service has read. The lane turns to its close once the service has answered
    // the ping of its first five quiet seconds, which comes behind some 7 s of audio: nothing is said before.
    // "first" is final at 16 s; "second" opens at 20.5 s, some 7 s of audio before the last frame goes, and
    // only the lane's commit ends it.
    service->set_scripts({{{{"first", 14.5, 15.0}}, {{"second", 20.0, 20.5}, {"unheard", 45.0, 45.5}}}});
    auto lane = start_lane(Speaker::Them);
    for (int i = 0; i < 300; ++i) lane.items.send(session::FeedItem::audio(frame_at(i * 100)));
    publish_meeting();
    // The service has the lane's connection (its token has come): the recording stops with all 30 s still to
    // send.
    ASSERT_TRUE(runtime::wait_until([&] { return service->realtime_connections().size() == 1; }));
    lane.items = {};
    const auto stopped_at = clock->now();

    std::optional<runtime::Instant> commit_read_at;
    ASSERT_TRUE(step_until(
        [&] {
            if (!commit_read_at && service->realtime_connections().front().commits == 1) commit_read_at = clock->now();
            return lane.task.is_finished();
        },
        std::chrono::milliseconds(100), std::chrono::seconds(120)));
    const auto ended_at = clock->now();

    const auto lines = shared->snapshot().lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_TRUE(lines[0].is_final);
    EXPECT_EQ(lines[1].text, "second");
    EXPECT_TRUE(lines[1].is_final) << "the open line was left before the service answered the commit";
    // Every frame went within the write limit on the one connection, and the lane closed as soon as the line
    // it waited for was final, well inside its close wait.
    const auto connections = service->realtime_connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections.front().audio_messages, 300u);
    ASSERT_TRUE(commit_read_at.has_value());
    EXPECT_TRUE(lasted(std::chrono::duration<double>(ended_at - *commit_read_at).count(), 0.0));
    EXPECT_GT(ended_at - stopped_at, 20s) << "the last backlog did not go over the slow line";
    // The service's last words and its answer to the close come together here: the close handshake must still
    // end once the service has answered, with no time moving to run out the close limit.
    EXPECT_TRUE(runtime::wait_until([&] { return service->realtime_connections().front().client_closed; }))
        << "the close handshake never ended";
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

TEST_F(Lanes, TokenRouteAnswersDecideBetweenGivingUpAndRetrying) {
    service->script(local_service::Route::LiveToken, local_service::Fault::error(503, "BUSY", "try later"), 1);
    auto tokens = std::make_shared<TimedTokens>(meeting_tokens());
    auto retrying = start_lane(Speaker::Me, tokens);
    publish_meeting();
    retrying.items.send(session::FeedItem::audio(frame_at(0)));
    ASSERT_TRUE(step_until([&] { return service->realtime_connections().size() == 1; }, std::chrono::milliseconds(100),
                           std::chrono::seconds(60), [&] { return settled(); }));
    ASSERT_EQ(tokens->calls().size(), 2u);
    EXPECT_TRUE(lasted(gaps(tokens->calls())[0], 1.0));

    service->script(local_service::Route::LiveToken, local_service::Fault::error(404, "RECORDING_NOT_FOUND", "gone"), 1);
    auto gives_up = start_lane(Speaker::Them);
    gives_up.items.send(session::FeedItem::audio(frame_at(0)));
    ASSERT_TRUE(drive_until([&] { return shared->snapshot().status == TranscriptStatus::Unavailable; }));
    drive_until([] { return false; }, 1s, std::chrono::milliseconds(1000));
    EXPECT_EQ(service->realtime_connections().size(), 1u);
}

TEST_F(Lanes, AMeetingIdThatWouldChangeTheRequestIsNeverUsed) {
    auto lane = start_lane(Speaker::Them);
    meeting_sender.send(std::string("mtg/../../auth/refresh"));
    lane.items.send(session::FeedItem::audio(frame_at(0)));
    ASSERT_TRUE(drive_until([&] { return shared->snapshot().status == TranscriptStatus::Unavailable; }));
    EXPECT_EQ(service->count(local_service::Route::LiveToken), 0u);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(Lanes, ClosingWhileStreamingCommitsWaitsForTheOpenLineAndSendsACloseFrame) {
    struct Case {
        std::string name;
        std::optional<RealtimeFault> fault;
        double closes_after;  // seconds of virtual time after the channel closed
        bool line_final;
        std::size_t commits_read;
        bool close_answered;
    };
    const std::vector<Case> cases{
        {"the service commits", std::nullopt, 0.0, true, 1, true},
        {"the service ignores the commit", RealtimeFault::ignore_commit(), 4.0, false, 1, true},
        // The close frame's answer is not waited for: the lane is done once the wait for the line is.
        {"the service falls silent", RealtimeFault::go_silent(15), 4.0, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared = std::make_shared<shared::Shared>("capture-1", timeline, publisher.publisher());
        if (c.fault) service->script_realtime(*c.fault, 1);
        service->set_scripts({{{{"hello", 0.1, 0.5}, {"there", 0.6, 1.2}}}});
        auto lane = start_lane(Speaker::Them);
        if (!meeting_receiver.get()) publish_meeting();
        for (int i = 0; i < 15; ++i) lane.items.send(session::FeedItem::audio(frame_at(i * 100)));
        ASSERT_TRUE(runtime::wait_until([&] { return shared->has_open(Speaker::Them); }));
        lane.items = {};
        const auto closed_at = clock->now();
        if (c.line_final) {
            // The line becomes final at once: the lane closes without waiting on the clock.
            ASSERT_TRUE(runtime::wait_until([&] { return lane.task.is_finished(); }));
        } else {
            ASSERT_TRUE(step_until([&] { return lane.task.is_finished(); }));
        }
        EXPECT_TRUE(lasted(std::chrono::duration<double>(clock->now() - closed_at).count(), c.closes_after));
        const auto connection = service->realtime_connections().back();
        EXPECT_EQ(connection.audio_messages, 15u);
        EXPECT_EQ(connection.commits, c.commits_read);
        if (c.close_answered) {
            ASSERT_TRUE(runtime::wait_until([&] { return service->realtime_connections().back().client_closed; }));
        }
        const auto lines = shared->snapshot().lines;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "hello there");
        // (The word timings that follow the commit may come after the close: the lane waits only while a line
        // is open, so whether they replace the estimate here is not fixed.)
        EXPECT_EQ(lines[0].is_final, c.line_final);
    }
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

TEST_F(Lanes, AScriptSharedByBothLanesIsHeardByEachOnlyWhereItsOwnAudioHasSound) {
    // One script for the whole call: the far side speaks first, the user answers, the far side again.
    service->set_script_where_sound({{{"morning", 0.1, 0.6}, {"all", 0.7, 1.0}},
                                     {{"hi", 2.1, 2.4}, {"there", 2.5, 2.9}},
                                     {{"agenda", 4.1, 4.8}}});
    auto them = start_lane(Speaker::Them);
    auto me = start_lane(Speaker::Me);
    publish_meeting();
    // 6 s a lane in 100 ms frames: sound where its own side speaks, near silence (an echo's leftover) elsewhere.
    auto sound = [](Speaker side, std::int64_t ms) {
        const bool far = ms < 1'500 || (ms >= 4'000 && ms < 5'000);
        const bool near = ms >= 2'000 && ms < 3'000;
        return (side == Speaker::Them ? far : near) ? std::int16_t{8000} : std::int16_t{20};
    };
    for (std::int64_t ms = 0; ms < 6'000; ms += 100) {
        them.items.send(session::FeedItem::audio(frame_at(ms, sound(Speaker::Them, ms))));
        me.items.send(session::FeedItem::audio(frame_at(ms, sound(Speaker::Me, ms))));
    }
    ASSERT_TRUE(runtime::wait_until([&] {
        std::size_t finals = 0;
        for (const auto& line : shared->snapshot().lines) finals += line.is_final;
        return finals == 3;
    }));
    // The lanes answer independently: the order between them is the order their answers arrive in.
    std::map<Speaker, std::vector<std::string>> heard;
    for (const auto& line : shared->snapshot().lines) heard[line.speaker].push_back(line.text);
    EXPECT_THAT(heard[Speaker::Them], ::testing::ElementsAre("morning all", "agenda"));
    EXPECT_THAT(heard[Speaker::Me], ::testing::ElementsAre("hi there"));
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

TEST_F(Lanes, TheChannelClosingWhileTheTokenWaitsForTheMeetingIdEndsTheLaneWithoutConnecting) {
    auto lane = start_lane(Speaker::Me);
    for (int i = 0; i < 5; ++i) lane.items.send(session::FeedItem::audio(frame_at(i * 100)));
    drive_until([] { return false; }, 1s, std::chrono::milliseconds(500));
    lane.items = {};
    ASSERT_TRUE(drive_until([&] { return lane.task.is_finished(); }));
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(service->realtime_connections().empty());

    // The meeting-id channel's sender going away makes a waiting token call fail for good.
    auto second = start_lane(Speaker::Them);
    second.items.send(session::FeedItem::audio(frame_at(0)));
    drive_until([] { return false; }, 1s, std::chrono::milliseconds(300));
    meeting_sender = {};
    ASSERT_TRUE(drive_until([&] { return shared->snapshot().status == TranscriptStatus::Unavailable; }));
    EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace tandrel::live_transcript::testing
