/*
 * Checks the transcript that both lanes of a recording write to and that the page reads. Partials,
 * commits, new timings, status and names change one shared state; a change that shows is published
 * as an update holding just the changed lines and the ids of removed ones, while a snapshot gives
 * the whole visible state. Far-side lines take their names from the speaker timeline, and the
 * user's lines that echo the far side are hidden. `take` empties the recorded updates, so tests
 * call it after their preparation to leave only the updates they are about.
 */
#include "live_transcript/shared.hpp"

#include "diagnostics/capture.hpp"
#include "recording_publisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel::live_transcript::shared {
namespace {

using lines::Line;
using lines::LineId;
using lines::Speaker;
using speakers::NamesState;
using speakers::meet::Participant;
using speakers::meet::Roster;
using speakers::timeline::SpeakerTimeline;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SharedTranscript : public ::testing::Test {
protected:
    std::shared_ptr<SpeakerTimeline> timeline = std::make_shared<SpeakerTimeline>();
    testing::RecordingPublisher published;
    // Declared after the timeline and the publisher because its constructor uses both.
    Shared shared{"7d3c1f0e-0000-4000-8000-000000000001", timeline, published.publisher()};

    // The page shows `name` speaking from `now` − 500 on.
    void speaking(std::int64_t now, const std::string& name) {
        // The first flag after the name marks who is speaking; the second is set on the user's own
        // entry. The start lies 500 ms before the observation, so observing Ann at 1,500 makes her
        // speak from 1,000.
        timeline->observe(now, Roster{{Participant{"Me", false, true}, Participant{name, true, false}}});
    }
    void quiet(std::int64_t now) { timeline->observe(now, Roster{{Participant{"Me", false, true}}}); }
};

std::vector<LineId> ids(const std::vector<Line>& lines) {
    std::vector<LineId> out;
    for (const auto& l : lines) out.push_back(l.id);
    return out;
}

// Creating a transcript publishes nothing; a reader gets the first state from the snapshot.
TEST_F(SharedTranscript, NewTranscriptSnapshot) {
    EXPECT_EQ(to_json(shared.snapshot()).dump(),
              R"({"captureId":"7d3c1f0e-0000-4000-8000-000000000001","status":"connecting","names":"off","lines":[]})");
    EXPECT_THAT(published.take(), IsEmpty());
}

// Setting the current status again is silent, and once the status is unavailable no later call
// changes it. A lane that is still connecting or streaming therefore cannot bring back a
// transcript that was given up.
TEST_F(SharedTranscript, StatusPublishesChangesOnlyAndUnavailableIsFinal) {
    struct Step {
        TranscriptStatus status;
        bool publishes;
    };
    const std::vector<Step> steps = {
        {TranscriptStatus::Live, true},
        {TranscriptStatus::Live, false},
        {TranscriptStatus::Unavailable, true},
        {TranscriptStatus::Live, false},
        {TranscriptStatus::Connecting, false},
        {TranscriptStatus::Unavailable, false},
    };
    for (const auto& step : steps) {
        shared.set_status(step.status);
        auto updates = published.take();
        ASSERT_EQ(updates.size(), step.publishes ? 1u : 0u) << json_name(step.status);
        if (step.publishes) {
            EXPECT_EQ(updates[0].status, step.status);
            EXPECT_THAT(updates[0].lines, IsEmpty());
            EXPECT_THAT(updates[0].removed, IsEmpty());
        }
    }
    EXPECT_EQ(shared.snapshot().status, TranscriptStatus::Unavailable);
}

// Names start as off, so the first call changes nothing. The hook and `set_names` act on the same
// state: the hook publishes the access state and the direct call that repeats it does not, which
// leaves two updates from four calls.
TEST_F(SharedTranscript, NamesStatePublishesChangesOnly) {
    shared.set_names(NamesState::Off);
    EXPECT_THAT(published.take(), IsEmpty());
    static_cast<speakers::SpeakerHooks&>(shared).source(NamesState::NeedsAccess);
    shared.set_names(NamesState::NeedsAccess);
    shared.set_names(NamesState::Watching);
    auto updates = published.take();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].names, NamesState::NeedsAccess);
    EXPECT_EQ(updates[1].names, NamesState::Watching);
    EXPECT_EQ(shared.snapshot().names, NamesState::Watching);
}

// The dumped text is compared rather than the parsed value, because a comparison of JSON objects
// could overlook a changed key order.
TEST_F(SharedTranscript, UpdateJsonKeepsItsKeyOrder) {
    shared.set_status(TranscriptStatus::Live);
    // Drops the status update, so that the two updates taken below come from the two partials.
    published.take();
    shared.partial(Speaker::Them, "hello", 0, 500);
    shared.partial(Speaker::Them, "", 0, 0);
    auto updates = published.take();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(to_json(updates[0]).dump(),
              R"({"captureId":"7d3c1f0e-0000-4000-8000-000000000001","status":"live","names":"off","lines":[)"
              R"({"id":1,"speaker":"them","text":"hello","isFinal":false,"startMs":0,"endMs":500,"name":null}],)"
              R"("removed":[]})");
    // An empty partial removes the open line.
    EXPECT_EQ(to_json(updates[1]).dump(),
              R"({"captureId":"7d3c1f0e-0000-4000-8000-000000000001","status":"live","names":"off","lines":[],)"
              R"("removed":[1]})");
}

TEST_F(SharedTranscript, FarSideLinesAreNamedFromTheTimeline) {
    speaking(1'500, "Ann");  // Ann from 1,000
    shared.partial(Speaker::Them, "good morning", 1'000, 2'000);
    shared.partial(Speaker::Me, "morning to you", 1'000, 2'000);
    auto updates = published.take();
    ASSERT_EQ(updates.size(), 2u);
    ASSERT_EQ(updates[0].lines.size(), 1u);
    EXPECT_EQ(updates[0].lines[0].name, std::optional<std::string>("Ann"));
    ASSERT_EQ(updates[1].lines.size(), 1u);
    EXPECT_EQ(updates[1].lines[0].name, std::nullopt);  // "me" lines are never named
    EXPECT_EQ(shared.snapshot().lines[0].name, std::optional<std::string>("Ann"));
}

TEST_F(SharedTranscript, RefreshNamesWindowIsTwentySeconds) {
    struct Case {
        std::int64_t now;
        std::vector<LineId> renamed;
    };
    // Lines 1 (ends 5,000) and 2 (ends 15,000) first carry no name; then Ann shows up speaking over both.
    for (const auto& c : {Case{25'000, {1, 2}}, Case{25'001, {2}}, Case{35'000, {2}}, Case{35'001, {}},
                          Case{3'000, {1, 2}}}) {
        auto tl = std::make_shared<SpeakerTimeline>();
        testing::RecordingPublisher pub;
        Shared s{"c", tl, pub.publisher()};
        // Nobody is speaking yet, so both lines are committed without a name and the later refresh
        // has something to change.
        tl->observe(0, Roster{{Participant{"Me", false, true}, Participant{"Ann", false, false},
                               Participant{"Bob", false, false}}});
        s.commit(Speaker::Them, "first", 4'000, 5'000);
        s.commit(Speaker::Them, "second", 14'000, 15'000);
        pub.take();
        // Ann speaking from 0 on covers both lines.
        tl->observe(400, Roster{{Participant{"Me", false, true}, Participant{"Ann", true, false}}});
        s.refresh_names(c.now);
        auto updates = pub.take();
        // When no name changes, no update goes out at all, not even an empty one; there is then no
        // first update to index below.
        if (c.renamed.empty()) {
            EXPECT_THAT(updates, IsEmpty()) << c.now;
            continue;
        }
        ASSERT_EQ(updates.size(), 1u) << c.now;
        EXPECT_EQ(ids(updates[0].lines), c.renamed) << c.now;
        EXPECT_THAT(updates[0].removed, IsEmpty());
        for (const auto& l : updates[0].lines) EXPECT_EQ(l.name, std::optional<std::string>("Ann"));
    }
}

TEST_F(SharedTranscript, HiddenEchoThatStaysHiddenPublishesNothing) {
    shared.commit(Speaker::Them, "can you hear me now", 0, 2'000);
    shared.partial(Speaker::Me, "hear me", 500, 1'000);
    auto updates = published.take();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_THAT(updates[1].removed, ElementsAre(2));
    shared.partial(Speaker::Me, "hear me now", 500, 1'500);
    EXPECT_THAT(published.take(), IsEmpty());
    EXPECT_THAT(ids(shared.snapshot().lines), ElementsAre(1));
}

// The user's words repeat the far side's, but at 20,000 they begin 8,000 ms after that line ended,
// so at first both lines show. Moving them to 11,000, inside 10,000..12,000, makes them an echo. A
// commit without text creates no line and returns no id.
TEST_F(SharedTranscript, CommitReturnsTheLineIdAndRetimeCanHideAnEcho) {
    const auto them = shared.commit(Speaker::Them, "let us start with the budget", 10'000, 12'000);
    const auto me = shared.commit(Speaker::Me, "start with the budget", 20'000, 21'000);
    EXPECT_EQ(them, std::optional<LineId>(1));
    EXPECT_EQ(me, std::optional<LineId>(2));
    EXPECT_EQ(shared.commit(Speaker::Me, "", 0, 0), std::nullopt);
    published.take();

    // Word timings move the "me" line next to the far side's: now it is an echo.
    shared.retime(*me, 11'000, 9'000);
    auto updates = published.take();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_THAT(updates[0].removed, ElementsAre(2));
    EXPECT_THAT(updates[0].lines, IsEmpty());

    shared.retime(99, 0, 1);  // unknown line
    shared.retime(*them, 10'000, 12'000);  // a "them" line re-timed to the same span still shows itself
    updates = published.take();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_THAT(ids(updates[0].lines), ElementsAre(1));
}

// The new span replaces the old one without being merged with it, so the start may move later,
// here from 5,000 to 7,000. An end before the start is raised to the start: 6,500 becomes 7,000.
TEST_F(SharedTranscript, RetimeSetsTheSpanOutright) {
    const auto id = shared.commit(Speaker::Them, "words", 5'000, 6'000);
    shared.retime(*id, 7'000, 6'500);
    const auto lines = shared.snapshot().lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].start_ms, 7'000);
    EXPECT_EQ(lines[0].end_ms, 7'000);
}

// An open line belongs to one speaker; the far side's partial does not make the user's lane look
// open, and the commit closes it.
TEST_F(SharedTranscript, HasOpenFollowsPartialsAndCommits) {
    EXPECT_FALSE(shared.has_open(Speaker::Them));
    shared.partial(Speaker::Them, "talking", 0, 100);
    EXPECT_TRUE(shared.has_open(Speaker::Them));
    EXPECT_FALSE(shared.has_open(Speaker::Me));
    shared.commit(Speaker::Them, "talking done", 0, 200);
    EXPECT_FALSE(shared.has_open(Speaker::Them));
}

// Lines are timed in milliseconds but speech is reported in seconds, so 5,000..6,000 becomes
// 5.0..6.0. The user's speech is kept apart, and the far side's is grouped under the name each
// line carries.
TEST_F(SharedTranscript, SpeechComesFromTheTranscript) {
    speaking(1'500, "Ann");
    shared.commit(Speaker::Them, "hi all", 1'000, 2'000);
    shared.commit(Speaker::Me, "hello", 5'000, 6'000);
    EXPECT_THAT(shared.self_speech(), ElementsAre(lines::SpeechSpan{5.0, 6.0}));
    EXPECT_THAT(shared.participant_speech(),
                ElementsAre(lines::ParticipantSpeech{"Ann", {lines::SpeechSpan{1.0, 2.0}}}));
}

// An exception from the publisher is caught and logged inside the transcript, so it does not reach
// the caller of `commit`, and the line is already stored for the next snapshot.
TEST(SharedTranscriptPublisher, AFailingPublisherLosesNothing) {
    Shared shared{"c", std::make_shared<SpeakerTimeline>(),
                  [](TranscriptUpdate) { throw std::runtime_error("the window is gone"); }};
    diagnostics::Capture captured;
    shared.commit(Speaker::Me, "kept anyway", 0, 100);
    const std::string err = captured.text();
    EXPECT_EQ(err, "could not send the live transcript: the window is gone\n");
    EXPECT_EQ(shared.snapshot().lines.size(), 1u);
}

// Without a timeline, refreshing names is a harmless no-op: the single update is the partial's,
// and its line has no name.
TEST(SharedTranscriptPublisher, WorksWithoutATimeline) {
    testing::RecordingPublisher published;
    Shared shared{"c", nullptr, published.publisher()};
    shared.partial(Speaker::Them, "nobody names me", 0, 100);
    shared.refresh_names(0);
    auto updates = published.take();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].lines[0].name, std::nullopt);
}

}  // namespace
}  // namespace tandrel::live_transcript::shared
