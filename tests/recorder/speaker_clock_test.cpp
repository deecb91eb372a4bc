// Names read from the meeting page land on the lines they belong to, also after a pause: the watcher
// dates its readings on the transcript's own time line.
#include "recorder/speaker_clock.hpp"

#include "diagnostics/capture.hpp"
#include "live_transcript/shared.hpp"
#include "pipeline_support.hpp"
#include "speakers/browser_fixture.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tandrel::recorder {
namespace {

using live_transcript::lines::Speaker;
using records::AudioSource;
using records::FileProgress;
using live_transcript::session::FeedItem;
using namespace std::chrono_literals;

// Who speaks when, in capture time (ms since the call began), and how loud their voice is on the far
// side's audio: the stand-in of the speech service tells the voices apart by it.
struct Turn {
    std::int64_t from;
    std::int64_t to;
    std::size_t tile;  // on the meeting page: 1 Ann, 2 Bob, 3 Carol
    float level;
};
const std::vector<Turn> kTurns{
    {0, 10'000, 1, 0.1f},
    // The recording pauses from 12 s to 42 s; the meeting goes on meanwhile, unrecorded.
    {15'000, 41'000, 3, 0.0f},
    {42'000, 47'000, 2, 0.3f},
    {48'000, 53'000, 3, 0.5f},
};
constexpr std::int64_t kPauseAt = 12'000;
constexpr std::int64_t kResumeAt = 42'000;
constexpr std::int64_t kCallEnds = 55'000;
const std::vector<std::string> kNames{"Me", "Ann", "Bob", "Carol"};

float level_at(std::int64_t t) {
    for (const auto& turn : kTurns) {
        if (t >= turn.from && t < turn.to) return turn.level;
    }
    return 0.0f;
}

// The name whose voice a frame carries, from its middle sample.
std::optional<std::string> voice_of(const live_transcript::pcm::PcmFrame& frame) {
    if (frame.bytes.size() < 4) return std::nullopt;
    const std::size_t at = frame.bytes.size() / 4 * 2;
    const auto sample = static_cast<std::int16_t>(frame.bytes[at] | (frame.bytes[at + 1] << 8));
    const double level = sample / 32767.0;
    for (const auto& turn : kTurns) {
        if (turn.level > 0 && std::abs(level - turn.level) < 0.05) return kNames[turn.tile];
    }
    return std::nullopt;
}

class NamesAfterAPause : public testing::BrowserFixture {};

TEST_F(NamesAfterAPause, NamesStillMatchTheirLinesAfterThirtySecondsOfPause) {
    diagnostics::Capture capture;
    tandrel::testing::TempDir dir;
    auto page = meet({{.name = "Me", .self = true}, {.name = "Ann"}, {.name = "Bob"}, {.name = "Carol"}});
    for (const auto& turn : kTurns) {
        ax->at(std::chrono::milliseconds(turn.from), [page, tile = turn.tile](auto& h) { page.set_speaking(h, tile, true); });
        ax->at(std::chrono::milliseconds(turn.to), [page, tile = turn.tile](auto& h) { page.set_speaking(h, tile, false); });
    }

    auto [progress_tx, progress_rx] = runtime::watch(records::FileProgress{});
    auto [me_tx, me_rx] = runtime::unbounded_channel<FeedItem>();
    auto [them_tx, them_rx] = runtime::unbounded_channel<FeedItem>();
    pipeline::PipelineParts parts;
    parts.echo_canceller = tandrel::testing::pass_through_canceller;
    auto created = pipeline::MediaPipeline::create(dir / "call.webm", std::move(progress_tx), true, std::nullopt,
                                                   std::make_shared<live_transcript::TranscriptFeed>(me_tx, them_tx),
                                                   std::move(parts));
    ASSERT_TRUE(created) << created.error().message;
    auto pipeline = created->pipeline;
    EXPECT_FALSE(pipeline->transcript_time());
    // The file opens with the first block: from then on the transcript counts from it.
    pipeline->audio(records::AudioSource::App, 0, tandrel::testing::stereo(100, 0.0f));
    ASSERT_TRUE(runtime::wait_until([&] {
        while (auto event = created->events.try_recv()) {
            if (std::holds_alternative<pipeline::event::Started>(*event)) return true;
        }
        return false;
    }));

    auto timeline = std::make_shared<speakers::timeline::SpeakerTimeline>();
    auto transcript = std::make_shared<live_transcript::shared::Shared>("capture", timeline, [](auto) {});
    auto watch = speakers::watch_meet(testing::kChrome, 41, timeline, speaker_clock(pipeline), transcript);
    ASSERT_TRUE(watch);

    for (std::int64_t t = 0; t < kCallEnds; t += 100) {
        if (t == kPauseAt) {
            ASSERT_TRUE(pipeline->pause());
        }
        if (t == kResumeAt) {
            ASSERT_TRUE(pipeline->resume());
        }
        pipeline->audio(records::AudioSource::App, t, tandrel::testing::stereo(100, level_at(t)));
        clock->advance(100ms);
    }
    watch.reset();
    ASSERT_TRUE(pipeline->finish());

    // The speech service's part: each run of one voice on the far side's lane becomes a committed line.
    struct Heard {
        std::string voice;
        std::int64_t start;
        std::int64_t end;
    };
    std::vector<Heard> heard;
    while (auto item = them_rx.try_recv()) {
        const auto* frame = item->frame();
        if (frame == nullptr) continue;
        auto voice = voice_of(*frame);
        if (!voice) continue;
        const std::int64_t end = frame->start_ms + live_transcript::session::audio_length_ms(frame->bytes.size());
        if (!heard.empty() && heard.back().voice == *voice && heard.back().end == frame->start_ms) {
            heard.back().end = end;
        } else {
            heard.push_back({*voice, frame->start_ms, end});
        }
    }
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[1].start, 12'000) << "the pause is closed up on the lines' time line";
    for (const auto& line : heard) transcript->commit(Speaker::Them, "words of " + line.voice, line.start, line.end);

    const auto snapshot = transcript->snapshot();
    ASSERT_EQ(snapshot.lines.size(), 3u);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(snapshot.lines[i].name, heard[i].voice) << snapshot.lines[i].text << " from " << heard[i].start;
    }
}

}  // namespace
}  // namespace tandrel::recorder
