/*
 * Checks how a session turns the audio it has sent and the service's events into lines of a shared
 * transcript. Sent audio is the session's clock, and each frame's place in the recording is kept
 * so that connection times can be mapped back. A partial opens a line, a commit finalises it with
 * an estimated span, and a later word timing replaces that estimate if it is plausible. Audio must
 * be recorded before the event that relies on it, because estimates count back from what was sent.
 * Time arithmetic, errors and start messages are tested with a null transcript.
 */
#include "live_transcript/session_events.hpp"

#include "diagnostics/capture.hpp"
#include "recording_publisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tandrel::live_transcript::session {
namespace {

using lines::Speaker;
using scribe::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The default 3,200 bytes last 100 ms, so 32 bytes make one millisecond. The bytes are all zero,
// because only their number and the start time matter here.
pcm::PcmFrame frame(std::int64_t start_ms, std::size_t bytes = 3'200) {
    return pcm::PcmFrame{std::vector<std::uint8_t>(bytes), start_ms};
}

class SessionEvents : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the transcript takes its publisher
    // from `published`, and the session takes the transcript, so neither may move above what it
    // uses.
    testing::RecordingPublisher published;
    std::shared_ptr<shared::Shared> shared =
        std::make_shared<shared::Shared>("capture", nullptr, published.publisher());
    Session session{shared, Speaker::Them};

    // Sends `ms` of audio (whole frames of 100 ms) that lies in the recording where it lies on the connection.
    void send_until(std::int64_t ms) {
        while (session.sent_ms() < ms) session.record_sent(frame(session.sent_ms()));
    }
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The default line keeps `front()` from being called on an empty list after a
    // failure.
    lines::Line only_line() {
        auto lines = shared->snapshot().lines;
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? lines::Line{} : lines.front();
    }
};

// The last segment that starts at or before `t` decides, and the offset into it is added. With
// frames at 5,000 and 7,000, the second starts at session time 100, so 150 gives 7,000 + 50 while
// 99 still gives 5,000 + 99. With nothing sent the answer is 0.
TEST(SessionTime, RecordingTimeOfSessionTime) {
    struct Case {
        std::vector<pcm::PcmFrame> sent;
        std::int64_t t;
        std::int64_t want;
    };
    const std::vector<Case> cases = {
        {{}, 1'234, 0},
        {{frame(5'000), frame(5'100)}, 150, 5'150},
        {{frame(5'000), frame(7'000)}, 150, 7'050},   // a gap in the recording shows as a jump
        {{frame(5'000), frame(7'000)}, 100, 7'000},
        {{frame(5'000), frame(7'000)}, 99, 5'099},
        {{frame(5'000)}, -30, 5'000},                 // before the first frame: its start, not shifted
        {{frame(5'000, 20), frame(6'000, 20), frame(7'000)}, 0, 7'000},  // equal session times: the last counts
        {{frame(5'000)}, 400, 5'400},                 // past what was sent: extrapolated
    };
    for (const auto& c : cases) {
        Session s{nullptr, Speaker::Me};
        for (const auto& f : c.sent) s.record_sent(f);
        EXPECT_EQ(s.recording_time(c.t), c.want) << c.t;
    }
}

// Each frame is cut down to whole milliseconds by itself: 100 + 0 + 31 = 131, where the total of
// 4,231 bytes would give 132. The 31-byte frame still leaves a segment, and the next one starts at
// the same session time.
TEST(SessionTime, SentAudioIsCountedInWholeMilliseconds) {
    Session s{nullptr, Speaker::Me};
    s.record_sent(frame(0, 3'200));
    s.record_sent(frame(100, 31));  // less than one millisecond of audio
    s.record_sent(frame(100, 1'000));
    EXPECT_EQ(s.sent_ms(), 131);
    EXPECT_THAT(s.segments(), ElementsAre(Segment{0, 0}, Segment{100, 100}, Segment{100, 100}));
}

// Halves round away from zero: 0.0625 s is 62.5 ms and becomes 63, and the negative becomes -63.
// Values outside the 64-bit range stop at its ends, as 9.3e15 s does once multiplied by 1,000, and
// NaN becomes 0.
TEST(SessionTime, SecondsToMilliseconds) {
    struct Case {
        double seconds;
        std::int64_t ms;
    };
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    for (const auto& c : {Case{1.25, 1'250}, Case{0.0625, 63}, Case{-0.0625, -63}, Case{2.0, 2'000},
                          Case{1e300, max}, Case{-1e300, min}, Case{9.3e15, max},
                          Case{std::numeric_limits<double>::infinity(), max},
                          Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
        EXPECT_EQ(seconds_to_ms(c.seconds), c.ms) << c.seconds;
    }
}

// A line's start is fixed by its first partial, 800 ms before what was sent but not below 0; later
// partials move only the end. At 300 ms the start would be -500, so it is 0, and it stays 0 when
// 1,500 ms have been sent.
TEST_F(SessionEvents, PartialsOpenALineShortlyBeforeWhatWasSent) {
    send_until(300);
    EXPECT_EQ(session.handle(Event{Event::Partial{"hel"}}), Handled::Continue);
    EXPECT_EQ(session.open_start(), 0);
    EXPECT_EQ(only_line().start_ms, 0);
    EXPECT_EQ(only_line().end_ms, 300);

    send_until(1'500);
    session.handle(Event{Event::Partial{"hello"}});
    EXPECT_EQ(only_line().start_ms, 0);
    EXPECT_EQ(only_line().end_ms, 1'500);

    // An empty partial drops the line and the start; the next partial starts 800 ms back.
    session.handle(Event{Event::Partial{""}});
    EXPECT_EQ(session.open_start(), std::nullopt);
    EXPECT_THAT(shared->snapshot().lines, IsEmpty());
    send_until(2'500);
    session.handle(Event{Event::Partial{"again"}});
    EXPECT_EQ(session.open_start(), 1'700);
    EXPECT_EQ(only_line().start_ms, 1'700);
}

// Without a partial the span runs from 2,000 to 1,000 ms before the commit, so 5,000 gives
// 3,000..4,000. A partial supplies the start instead: one at 2,000 gives 1,200. Neither end goes
// below 0, as the commits at 1,500 and 600 show.
TEST_F(SessionEvents, CommittedSpansAreEstimatedFromWhatWasSent) {
    struct Case {
        std::optional<std::int64_t> partial_at;
        std::int64_t committed_at;
        std::int64_t start, end;
    };
    for (const auto& c : {Case{std::nullopt, 5'000, 3'000, 4'000}, Case{std::nullopt, 1'500, 0, 500},
                          Case{0, 600, 0, 0}, Case{2'000, 4'000, 1'200, 3'000}}) {
        testing::RecordingPublisher pub;
        auto sh = std::make_shared<shared::Shared>("c", nullptr, pub.publisher());
        Session s{sh, Speaker::Me};
        auto send = [&](std::int64_t ms) {
            while (s.sent_ms() < ms) s.record_sent(frame(s.sent_ms()));
        };
        // A `partial_at` of 0 is still a partial, one that arrives before any audio, and differs
        // from having none.
        if (c.partial_at) {
            send(*c.partial_at);
            s.handle(Event{Event::Partial{"draft"}});
        }
        send(c.committed_at);
        s.handle(Event{Event::Committed{"final words"}});
        EXPECT_EQ(s.open_start(), std::nullopt);
        const auto lines = sh->snapshot().lines;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].is_final);
        EXPECT_EQ(lines[0].start_ms, c.start) << c.committed_at;
        EXPECT_EQ(lines[0].end_ms, c.end) << c.committed_at;
        ASSERT_EQ(s.pending_words().size(), 1u);
        // The waiting entry holds the line's id and its provisional end, against which the word
        // timing is later checked.
        EXPECT_EQ(s.pending_words().front(), (PendingWords{lines[0].id, c.end}));
    }
}

// Word timings are matched by order, so an entry left waiting for a removed line would take the
// next timing that arrives.
TEST_F(SessionEvents, EmptyCommitWaitsForNoWordTimings) {
    send_until(1'000);
    session.handle(Event{Event::Partial{"um"}});
    session.handle(Event{Event::Committed{""}});
    EXPECT_THAT(session.pending_words(), IsEmpty());
    EXPECT_THAT(shared->snapshot().lines, IsEmpty());
}

TEST_F(SessionEvents, TimesAreMappedIntoTheRecording) {
    // One second of audio from recording time 60,000, then, after a pause, more from 90,000.
    for (int i = 0; i < 10; ++i) session.record_sent(frame(60'000 + i * 100));
    // These frames begin at session time 1,000 and bring the total to 4,000. The estimate of
    // 2,000..3,000 therefore lies 1,000 to 2,000 ms into this stretch, which gives 91,000 and
    // 92,000.
    for (int i = 0; i < 30; ++i) session.record_sent(frame(90'000 + i * 100));
    session.handle(Event{Event::Committed{"across the pause"}});  // session 2,000..3,000
    EXPECT_EQ(only_line().start_ms, 91'000);
    EXPECT_EQ(only_line().end_ms, 92'000);
}

// A timing is used only if it starts at 0 or later, does not end before it starts, ends no more
// than slightly past the sent audio and lies near the provisional end. With that end at 2,000, an
// end of 7,000 is 5,000 away and accepted; 7,500 is 5,500 away and refused.
TEST_F(SessionEvents, WordTimingsReplaceOnlyPlausibleSpans) {
    struct Case {
        const char* what;
        std::int64_t sent_at_words;
        double first, last;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"plausible", 3'000, 1.2, 2.9, true},
        {"ends far past what was sent", 3'000, 1.2, 9.0, false},
        {"ends just 500 ms past what was sent", 3'000, 1.2, 3.5, true},
        {"starts before the connection", 3'000, -0.1, 1.0, false},
        {"ends before it starts", 3'000, 2.0, 1.9, false},
        {"too far from the estimate", 8'000, 1.0, 7.5, false},
        {"just 5,000 ms from the estimate", 8'000, 1.0, 7.0, true},
    };
    for (const auto& c : cases) {
        testing::RecordingPublisher pub;
        auto sh = std::make_shared<shared::Shared>("c", nullptr, pub.publisher());
        Session s{sh, Speaker::Them};
        auto send = [&](std::int64_t ms) {
            while (s.sent_ms() < ms) s.record_sent(frame(s.sent_ms()));
        };
        send(3'000);
        s.handle(Event{Event::Committed{"some words"}});  // 1,000..2,000, provisional end 2,000
        // Sending more audio first lets the two cases at 8,000 test the distance from the estimate
        // alone, as their ends lie within what was sent.
        send(c.sent_at_words);
        EXPECT_EQ(s.handle(Event{Event::WordTimes{c.first, c.last}}), Handled::Continue);
        // A refused timing uses up its entry too; otherwise the next timing would be matched with
        // this line.
        EXPECT_THAT(s.pending_words(), IsEmpty()) << c.what;
        const auto line = sh->snapshot().lines.at(0);
        if (c.applied) {
            EXPECT_EQ(line.start_ms, seconds_to_ms(c.first)) << c.what;
            EXPECT_EQ(line.end_ms, seconds_to_ms(c.last)) << c.what;
        } else {
            EXPECT_EQ(line.start_ms, 1'000) << c.what;
            EXPECT_EQ(line.end_ms, 2'000) << c.what;
        }
    }
}

TEST_F(SessionEvents, WordTimingsMatchCommittedLinesInOrder) {
    send_until(5'000);
    session.handle(Event{Event::Committed{"first"}});   // 3,000..4,000
    send_until(8'000);
    session.handle(Event{Event::Committed{"second"}});  // 6,000..7,000
    session.handle(Event{Event::WordTimes{3.1, 3.9}});
    session.handle(Event{Event::WordTimes{6.2, 6.8}});
    session.handle(Event{Event::WordTimes{0.0, 0.1}});  // nothing waits any more
    const auto lines = shared->snapshot().lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].start_ms, 3'100);
    EXPECT_EQ(lines[0].end_ms, 3'900);
    EXPECT_EQ(lines[1].start_ms, 6'200);
    EXPECT_EQ(lines[1].end_ms, 6'800);
}

// Terms and quota errors end the lane, throttling is ridden out on the same connection, and an
// unknown or empty type leads to a new connection. The type goes into the log as it came, even
// when empty.
TEST(SessionErrors, EveryServiceErrorIsLoggedOnceAndDecidesTheLanesFate) {
    struct Case {
        const char* type;
        Handled answer;
    };
    const std::vector<Case> cases = {
        {"unaccepted_terms_error", Handled::GiveUp}, {"unaccepted_terms", Handled::GiveUp},
        {"quota_exceeded", Handled::GiveUp},         {"commit_throttled", Handled::Continue},
        {"input_error", Handled::Reconnect},         {"", Handled::Reconnect},
    };
    for (const auto& c : cases) {
        Session s{nullptr, Speaker::Me};
        diagnostics::Capture captured;
        EXPECT_EQ(s.handle(Event{Event::Error{c.type, "it broke"}}), c.answer) << c.type;
        EXPECT_EQ(captured.text(), fmt::format("live transcript (Me): {}: it broke\n", c.type));
    }
}

TEST(SessionStart, StartAndIgnoredMessages) {
    Session s{nullptr, Speaker::Them};
    EXPECT_EQ(s.handle(Event{Event::SessionStarted{}}), Handled::Started);
    EXPECT_EQ(s.handle(Event{Event::Ignored{}}), Handled::Continue);
}

}  // namespace
}  // namespace tandrel::live_transcript::session
