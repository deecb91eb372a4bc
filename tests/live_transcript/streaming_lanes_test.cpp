// The transcript's status as the recording's lanes start, lose and end their sessions.

#include "live_transcript/streaming_lanes.hpp"

#include "recording_publisher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::live_transcript::testing {
namespace {

using shared::TranscriptStatus;

// The lanes share a count of running sessions. A start makes the transcript live; a break makes it
// connecting only when no other session is left. An ordinary end lowers the count without touching
// the status, so a finished recording stays live.
TEST(StreamingLanes, TheTranscriptIsLiveWhileALaneStreamsAndConnectingWhenTheLastLinkBreaks) {
    enum class Step { Started, Broken, Finished, GaveUp };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        TranscriptStatus status;
    };
    // The case where one lane ends before the other breaks shows why an end must be counted: two
    // starts, one end and one break leave none. If the end were ignored, one session would seem to
    // remain and the status would stay live.
    const std::vector<Case> cases{
        {"nothing started yet", {}, TranscriptStatus::Connecting},
        {"one lane streams", {Step::Started}, TranscriptStatus::Live},
        {"its link broke", {Step::Started, Step::Broken}, TranscriptStatus::Connecting},
        {"one of two links broke", {Step::Started, Step::Started, Step::Broken}, TranscriptStatus::Live},
        {"both links broke", {Step::Started, Step::Started, Step::Broken, Step::Broken}, TranscriptStatus::Connecting},
        {"a lane came back", {Step::Started, Step::Broken, Step::Started}, TranscriptStatus::Live},
        {"the recording ended", {Step::Started, Step::Started, Step::Finished, Step::Finished}, TranscriptStatus::Live},
        {"the other link broke after one lane ended", {Step::Started, Step::Started, Step::Finished, Step::Broken},
         TranscriptStatus::Connecting},
        {"a lane gave up", {Step::Started, Step::GaveUp, Step::Broken}, TranscriptStatus::Unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPublisher publisher;
        auto timeline = std::make_shared<speakers::timeline::SpeakerTimeline>();
        auto shared = std::make_shared<shared::Shared>("capture-1", timeline, publisher.publisher());
        session::StreamingLanes lanes(shared);
        for (Step step : c.steps) {
            switch (step) {
                case Step::Started: lanes.started(); break;
                case Step::Broken: lanes.broken(); break;
                case Step::Finished: lanes.finished(); break;
                // Giving up sets the final status on the transcript itself and then ends the lane,
                // so the break that follows cannot turn it back to connecting.
                case Step::GaveUp: shared->set_status(TranscriptStatus::Unavailable); lanes.finished(); break;
            }
        }
        EXPECT_EQ(shared->snapshot().status, c.status);
        const auto updates = publisher.take();
        // The case without steps publishes nothing, and `back()` on an empty list would be
        // undefined.
        if (!updates.empty()) {
            EXPECT_EQ(updates.back().status, c.status);
        }
    }
}

}  // namespace
}  // namespace tandrel::live_transcript::testing
