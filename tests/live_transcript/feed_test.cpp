#include "live_transcript/feed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace tandrel::live_transcript {
namespace {

using records::AudioSource;
using session::FeedItem;

std::vector<float> stereo(std::size_t frames, float value = 0.25f) { return std::vector<float>(frames * 2, value); }

// What a lane's task would have received so far: "A<bytes>@<start>" for audio, "C" for a commit.
std::vector<std::string> drain(runtime::Receiver<FeedItem>& rx) {
    std::vector<std::string> out;
    while (auto item = rx.try_recv()) {
        if (const auto* frame = item->frame()) {
            out.push_back(fmt::format("A{}@{}", frame->bytes.size(), frame->start_ms));
        } else {
            out.push_back("C");
        }
    }
    return out;
}

class Feed : public ::testing::Test {
protected:
    Feed() {
        auto [me_tx, me_rx] = runtime::unbounded_channel<FeedItem>();
        auto [them_tx, them_rx] = runtime::unbounded_channel<FeedItem>();
        me = std::move(me_rx);
        them = std::move(them_rx);
        feed.emplace(std::move(me_tx), std::move(them_tx));
    }
    runtime::Receiver<FeedItem> me;
    runtime::Receiver<FeedItem> them;
    std::optional<TranscriptFeed> feed;
};

TEST_F(Feed, TheMicrophoneFeedsMeAndTheCallFeedsThem) {
    feed->push(records::AudioSource::Mic, 2'000, stereo(4'800));
    feed->push(records::AudioSource::App, 5'000, stereo(9'600));
    EXPECT_THAT(drain(me), ::testing::ElementsAre("A3200@2000"));
    EXPECT_THAT(drain(them), ::testing::ElementsAre("A3200@5000", "A3200@5100"));
}

TEST_F(Feed, CommitSendsTheBufferedAudioFirst) {
    auto& lane = (*feed)[0];
    lane.commit();
    EXPECT_THAT(drain(me), ::testing::ElementsAre("C"));
    feed->push(records::AudioSource::Mic, 0, stereo(1'500));  // 500 output samples
    lane.commit();
    lane.commit();
    EXPECT_THAT(drain(me), ::testing::ElementsAre("A1000@0", "C", "C"));
    EXPECT_THAT(drain(them), ::testing::IsEmpty());
}

TEST_F(Feed, CloseSendsTheBufferedAudioWithoutCommitAndEndsTheChannel) {
    auto& lane = feed->lane(lines::Speaker::Them);
    feed->push(records::AudioSource::App, 100, stereo(300));
    lane.close();
    EXPECT_FALSE(lane.is_open());
    EXPECT_THAT(drain(them), ::testing::ElementsAre("A200@100"));
    EXPECT_TRUE(them.is_closed());

    // Later audio, commits and closes reach nobody.
    feed->push(records::AudioSource::App, 110, stereo(9'600));
    lane.commit();
    lane.close();
    EXPECT_THAT(drain(them), ::testing::IsEmpty());
    EXPECT_TRUE((*feed)[0].is_open());
}

TEST_F(Feed, ALaneClosedBeforeAnyAudioEndsItsChannelAndSendsNothingOfWhatComesLater) {
    (*feed)[0].close();
    feed->push(records::AudioSource::Mic, 0, stereo(4'800 * 50));
    EXPECT_THAT(drain(me), ::testing::IsEmpty());
    EXPECT_TRUE(me.is_closed());
}

TEST_F(Feed, DroppingTheFeedClosesBothChannels) {
    feed->push(records::AudioSource::Mic, 0, stereo(4'800));
    feed.reset();
    EXPECT_THAT(drain(me), ::testing::ElementsAre("A3200@0"));
    EXPECT_TRUE(me.is_closed());
    EXPECT_TRUE(them.is_closed());
}

TEST_F(Feed, AGoneTaskDropsItsLanesFramesAndHoldsUpNeitherLane) {
    them = runtime::Receiver<FeedItem>();  // the lane's task ended
    feed->push(records::AudioSource::App, 0, stereo(9'600));
    (*feed)[1].commit();
    EXPECT_TRUE((*feed)[1].is_open());  // its end is closed only by the lane's own close
    (*feed)[1].close();
    EXPECT_FALSE((*feed)[1].is_open());
    feed->push(records::AudioSource::Mic, 0, stereo(4'800));
    (*feed)[0].commit();
    EXPECT_THAT(drain(me), ::testing::ElementsAre("A3200@0", "C"));
}

}  // namespace
}  // namespace tandrel::live_transcript
