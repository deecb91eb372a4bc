/*
 * Drives the media pipeline with made-up blocks and frames stamped in milliseconds and checks what
 * leaves it: forwarded audio, two transcript lanes, file progress, events and the WebM file.
 * PipelineRun builds a pipeline and keeps the receiving end of each of these. Encoding happens on
 * a thread of its own, so tests wait for the Started event or an empty frame queue before they
 * rely on its progress, and they parse the file only after finish. Codecs, echo canceller and file
 * writes can be swapped to stall that thread or make it fail.
 */
#include "recorder/media_pipeline.hpp"

#include "diagnostics/capture.hpp"
#include "live_transcript/pcm.hpp"
#include "recorder/pipeline_support.hpp"
#include "runtime/clock.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

namespace tandrel::recorder::pipeline {
namespace {

using live_transcript::session::FeedItem;
using tandrel::testing::solid_frame;
using tandrel::testing::stereo;

// Owns a copy of the samples, since the callback that fills it is handed just a span.
struct Forwarded {
    records::AudioSource source;
    std::int64_t pts;
    std::vector<float> samples;
};

// A pipeline over a file in a temporary folder, with its transcript lanes and what it forwards in view.
struct PipelineRun {
    // The defaults suit audio tests: no video, the real codecs and a canceller that passes the
    // microphone through. An empty write_file means the test puts no write function of its own in
    // place.
    struct Options {
        bool audio_only = true;
        Codecs codecs = Codecs::recording();
        std::function<Result<media::echo::EchoCanceller>()> echo_canceller = tandrel::testing::pass_through_canceller;
        ProgressFile::WriteCall write_file;
    };

    explicit PipelineRun(Options options) {
        auto [progress_tx, progress_rx] = runtime::watch(records::FileProgress{});
        progress = std::move(progress_rx);
        auto [me_tx, me_rx] = runtime::unbounded_channel<FeedItem>();
        auto [them_tx, them_rx] = runtime::unbounded_channel<FeedItem>();
        me = std::move(me_rx);
        them = std::move(them_rx);
        // The callback holds the log and its mutex through shared pointers and not through this,
        // so a call that comes late still finds both alive.
        PipelineParts parts{
            .codecs = std::move(options.codecs),
            .echo_canceller = std::move(options.echo_canceller),
            .on_forward =
                [log = forwarded, mutex = forwarded_mutex](records::AudioSource source, std::int64_t pts, std::span<const float> s) {
                    std::lock_guard lock(*mutex);
                    log->push_back({source, pts, {s.begin(), s.end()}});
                },
            .write_file = std::move(options.write_file),
        };
        // The feed gets copies of the lane senders and the constructor's own end with it, so from
        // then on the lanes stay open just as long as the pipeline's side holds them. The finish
        // test counts on that.
        auto created = MediaPipeline::create(dir / "recording.webm", std::move(progress_tx), options.audio_only,
                                             std::nullopt,
                                             std::make_shared<live_transcript::TranscriptFeed>(me_tx, them_tx),
                                             std::move(parts));
        EXPECT_TRUE(created) << created.error().message;
        pipeline = std::move(created->pipeline);
        events = std::move(created->events);
    }

    // Empties the log as it reads, so a second call answers only what was forwarded since the
    // first.
    std::vector<Forwarded> taken_forwarded() {
        std::lock_guard lock(*forwarded_mutex);
        return std::exchange(*forwarded, {});
    }

    // The file has begun: the recording origin is set from here on.
    void wait_started() {
        // Events ahead of Started are taken off the channel and lost, so a test that wants them
        // must read them first. A failed assertion here leaves this helper but not the calling
        // test.
        ASSERT_TRUE(runtime::wait_until([&] {
            while (auto event = events.try_recv()) {
                if (std::holds_alternative<event::Started>(*event)) return true;
            }
            return false;
        }));
    }

    // Takes what is queued now and does not wait, so callers drain a lane after pause or finish
    // has returned.
    static std::vector<FeedItem> items(runtime::Receiver<FeedItem>& lane) {
        std::vector<FeedItem> out;
        while (auto item = lane.try_recv()) out.push_back(std::move(*item));
        return out;
    }

    // Declared first and therefore destroyed last: the pipeline writing into the folder is gone
    // before the folder object is.
    tandrel::testing::TempDir dir;
    std::shared_ptr<std::vector<Forwarded>> forwarded = std::make_shared<std::vector<Forwarded>>();
    std::shared_ptr<std::mutex> forwarded_mutex = std::make_shared<std::mutex>();
    std::optional<runtime::WatchReceiver<records::FileProgress>> progress;
    runtime::Receiver<FeedItem> me;
    runtime::Receiver<FeedItem> them;
    std::shared_ptr<MediaPipeline> pipeline;
    runtime::Receiver<PipelineEvent> events;
};

TEST(MediaPipelineLevels, ABlockLevelIsItsRootMeanSquareClampedToOneAndZeroWhenNotFinite) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::vector<float> samples;
        float level;
    };
    // For both channels together the mean square is (0 + 0.25 + 0 + 0.25) / 4 = 0.125, a level of
    // about 0.354. Infinity gives 0 and not 1, so the finite check has to come before the clamp.
    for (const auto& c : {Case{"empty", {}, 0.0f}, Case{"quarter", {0.25f, -0.25f}, 0.25f},
                          Case{"both channels together", {0.0f, 0.5f, 0.0f, 0.5f}, std::sqrt(0.125f)},
                          Case{"louder than full scale", {3.0f, 3.0f}, 1.0f}, Case{"not a number", {0.5f, NAN}, 0.0f},
                          Case{"infinite", {inf, 0.1f}, 0.0f}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(MediaPipeline::block_level(c.samples), c.level);
    }
}

// The kept value is the loudest block level, not the latest: 0.5 then 0.25 stays 0.5, and the
// empty microphone block with level 0 leaves 0.125 in place. Reading resets both sources.
TEST(MediaPipelineLevels, EachSourceKeepsItsLoudestBlockUntilRead) {
    PipelineRun run({});
    run.pipeline->audio(records::AudioSource::App, 0, stereo(10, 0.5f));
    run.pipeline->audio(records::AudioSource::App, 10, stereo(10, 0.25f));
    run.pipeline->audio(records::AudioSource::Mic, 0, stereo(10, 0.125f));
    run.pipeline->audio(records::AudioSource::Mic, 10, {});  // an empty block still passes through
    auto levels = run.pipeline->take_levels();
    EXPECT_FLOAT_EQ(levels.system, 0.5f);
    EXPECT_FLOAT_EQ(levels.microphone, 0.125f);
    levels = run.pipeline->take_levels();
    EXPECT_EQ(levels.system, 0.0f);
    EXPECT_EQ(levels.microphone, 0.0f);

    // Levels move during a pause too.
    ASSERT_TRUE(run.pipeline->pause());
    run.pipeline->audio(records::AudioSource::App, 500, stereo(10, 0.75f));
    EXPECT_FLOAT_EQ(run.pipeline->take_levels().system, 0.75f);
}

TEST(MediaPipelineAudio, NonFiniteSamplesAreSilencedBeforeTheyGoAnyFurther) {
    PipelineRun run({});
    auto poisoned = stereo(10, 0.5f);
    poisoned[3] = NAN;
    poisoned[8] = -std::numeric_limits<float>::infinity();
    run.pipeline->audio(records::AudioSource::App, 0, poisoned);
    run.pipeline->audio(records::AudioSource::Mic, 0, poisoned);
    // Finishing drains whatever the canceller still holds of the microphone, so both blocks are in
    // the log afterwards.
    ASSERT_TRUE(run.pipeline->finish());
    const auto forwarded = run.taken_forwarded();
    ASSERT_EQ(forwarded.size(), 2u);
    for (const auto& block : forwarded) {
        SCOPED_TRACE(static_cast<int>(block.source));
        for (float sample : block.samples) ASSERT_TRUE(std::isfinite(sample));
    }
    // The far end was pushed first and is forwarded unchanged, so entry 0 is that block. In the
    // microphone block the two channels are evened out, and samples 2 and 3 could not differ.
    EXPECT_EQ(forwarded[0].samples[3], 0.0f);
    EXPECT_EQ(forwarded[0].samples[2], 0.5f) << "finite samples are left alone";
}

TEST(MediaPipelineAudio, TheMicrophoneIsForwardedAfterEchoProcessingAsEqualChannels) {
    PipelineRun run({});
    // 960 floats are 480 sample pairs, or 10 ms at 48 kHz. The channels differ on purpose: 0.25
    // and 0.75 have to come out as their average, 0.5, on both sides.
    std::vector<float> mic(960);
    for (std::size_t i = 0; i < mic.size(); i += 2) {
        mic[i] = 0.25f;
        mic[i + 1] = 0.75f;
    }
    run.pipeline->audio(records::AudioSource::Mic, 1'000, mic);
    EXPECT_TRUE(run.taken_forwarded().empty()) << "the microphone waits for the far end it is paired with";
    run.pipeline->audio(records::AudioSource::App, 1'000, stereo(110, 0.1f));  // reaches 110 ms past the frame
    const auto forwarded = run.taken_forwarded();
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].source, records::AudioSource::Mic) << "what the far end released, then the far end unchanged";
    EXPECT_EQ(forwarded[0].pts, 1'000);
    EXPECT_EQ(forwarded[0].samples, stereo(10, 0.5f));
    EXPECT_EQ(forwarded[1].source, records::AudioSource::App);
    EXPECT_EQ(forwarded[1].samples, stereo(110, 0.1f));
    ASSERT_TRUE(run.pipeline->finish());
}

TEST(MediaPipelineAudio, TheTranscriptHearsOnlyAudioFromTheOriginOnInRelativeTime) {
    PipelineRun run({});
    run.pipeline->audio(records::AudioSource::App, 1'000, stereo(10, 0.2f));  // opens the file; not yet transcribed
    run.wait_started();
    // Twenty blocks cover 10 to 210 ms after the origin at 1'000, which fills two transcript
    // frames of 100 ms, starting at 10 and 110. Waiting for the start first matters, because audio
    // that arrives before the origin is set is not transcribed.
    for (std::int64_t at = 1'010; at < 1'210; at += 10) run.pipeline->audio(records::AudioSource::App, at, stereo(10, 0.2f));
    run.pipeline->audio(records::AudioSource::App, 900, stereo(10, 0.2f));  // older than the origin
    ASSERT_TRUE(run.pipeline->finish());

    std::vector<std::int64_t> starts;
    for (const auto& item : PipelineRun::items(run.them)) {
        if (const auto* frame = item.frame()) starts.push_back(frame->start_ms);
    }
    EXPECT_EQ(starts, (std::vector<std::int64_t>{10, 110})) << "no frame for the opening block or the late one";
    EXPECT_FALSE(run.me.try_recv()) << "the microphone lane heard nothing";
}

// Turns the microphone upside down, so that what comes out of the canceller is told from what went in.
class InvertingModule final : public media::echo::FrameProcessor {
public:
    // The far end is ignored, so the sign of a sample depends on the microphone path alone.
    Result<void> render(std::span<const float>) override { return ok(); }
    Result<void> capture(std::span<const float> near, std::span<float> out) override {
        std::transform(near.begin(), near.end(), out.begin(), [](float sample) { return -sample; });
        return ok();
    }
};

TEST(MediaPipelineAudio, TheMeLaneHearsTheMicrophoneAfterEchoCancellingInTimeFromTheOrigin) {
    PipelineRun run({.echo_canceller = []() -> Result<media::echo::EchoCanceller> {
        return media::echo::EchoCanceller(std::make_unique<InvertingModule>());
    }});
    constexpr std::int64_t kOrigin = 2'000;
    run.pipeline->audio(records::AudioSource::App, kOrigin, stereo(10, 0.1f));  // opens the file
    // Without this wait some microphone blocks could arrive before there is an origin, and the
    // lane would miss them.
    run.wait_started();
    // Speech on the microphone for 300 ms; the far end runs 150 ms further, so most frames leave at once.
    for (std::int64_t at = kOrigin + 10; at < kOrigin + 310; at += 10) {
        run.pipeline->audio(records::AudioSource::Mic, at, stereo(10, 0.4f));
    }
    for (std::int64_t at = kOrigin + 10; at < kOrigin + 460; at += 10) {
        run.pipeline->audio(records::AudioSource::App, at, stereo(10, 0.1f));
    }
    ASSERT_TRUE(run.pipeline->finish());

    // What the lane must have made: the canceller's output, on the time line that starts at the origin.
    live_transcript::pcm::Downsampler expected_lane;
    std::vector<live_transcript::pcm::PcmFrame> expected;
    // The expectation is built from the forwarded blocks and not from fixed numbers, so it holds
    // however the canceller cuts its output. Subtracting kOrigin puts it on the lane's time line.
    for (const auto& block : run.taken_forwarded()) {
        if (block.source != records::AudioSource::Mic) continue;
        // 96 floats make one millisecond of stereo at 48 kHz. The input was 0.4, so -0.4 proves
        // that the block went through the canceller.
        EXPECT_EQ(block.samples, stereo(static_cast<std::int64_t>(block.samples.size() / 96), -0.4f));
        for (auto& frame : expected_lane.push(block.pts - kOrigin, block.samples, 2)) expected.push_back(std::move(frame));
    }
    // Flushes the samples that did not fill a whole frame, as the end of a recording has to do for
    // the lane.
    if (auto partial = expected_lane.take_partial()) expected.push_back(std::move(*partial));
    // Also keeps the comparison at the end from passing on two empty lists.
    ASSERT_EQ(expected.size(), 3u) << "300 ms of speech";
    EXPECT_EQ(expected.front().start_ms, 10);

    std::vector<live_transcript::pcm::PcmFrame> heard;
    for (const auto& item : PipelineRun::items(run.me)) {
        if (const auto* frame = item.frame()) heard.push_back(*frame);
    }
    EXPECT_EQ(heard, expected);
}

TEST(MediaPipelinePause, APauseDropsItsMediaClosesTheGapAndCommitsBothLanes) {
    PipelineRun run({});
    // A pause starts at the newest media time, so it is refused while there is none.
    EXPECT_FALSE(run.pipeline->pause()) << "nothing has been placed yet";
    EXPECT_TRUE(PipelineRun::items(run.me).empty()) << "a refused pause commits nothing";

    run.pipeline->audio(records::AudioSource::App, 1'000, stereo(10, 0.2f));
    ASSERT_TRUE(run.pipeline->pause());
    EXPECT_TRUE(run.pipeline->paused());
    EXPECT_FALSE(run.pipeline->pause());
    // The microphone lane had no audio at all and still gets its commit, so both speakers' text is
    // closed at the pause.
    for (auto* lane : {&run.me, &run.them}) {
        const auto items = PipelineRun::items(*lane);
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().is_commit());
    }
    // The pause starts at 1'000 and these dropped blocks stretch it to 1'100. The block at 1'110
    // after resuming is then moved back by 100 ms to 1'010, right behind the first one.
    for (std::int64_t at = 1'010; at <= 1'100; at += 10) run.pipeline->audio(records::AudioSource::App, at, stereo(10, 0.2f));
    ASSERT_TRUE(run.pipeline->resume());
    EXPECT_FALSE(run.pipeline->resume());
    run.pipeline->audio(records::AudioSource::App, 1'110, stereo(10, 0.2f));
    ASSERT_TRUE(run.pipeline->finish());

    std::vector<std::int64_t> times;
    for (const auto& block : run.taken_forwarded()) times.push_back(block.pts);
    EXPECT_EQ(times, (std::vector<std::int64_t>{1'000, 1'010}));
}

TEST(MediaPipelineVideo, AnAudioRecordingWantsNoFramesAndIgnoresThem) {
    PipelineRun run({});
    EXPECT_FALSE(run.pipeline->wants_video());
    run.pipeline->video(solid_frame(16, 16, 0), 1'000);
    // The pause serves as a probe: it would have succeeded had the ignored frame been given a
    // place in time.
    EXPECT_FALSE(run.pipeline->pause()) << "the frame did not reach the pause timeline";
    EXPECT_EQ(run.pipeline->video_frames_waiting(), 0u);
}

TEST(MediaPipelineVideo, FramesInsideAPauseAreDroppedAndLaterOnesMoveBackByThePause) {
    PipelineRun run({.audio_only = false});
    for (std::int64_t at : {1'000, 1'050, 1'100}) run.pipeline->video(solid_frame(32, 32, 0), at);
    ASSERT_TRUE(run.pipeline->pause());  // at 1'100, the newest media time
    for (std::int64_t at = 1'150; at <= 1'400; at += 50) run.pipeline->video(solid_frame(32, 32, 255), at);
    ASSERT_TRUE(run.pipeline->resume());  // the pause spans 1'100 to 1'400
    run.pipeline->video(solid_frame(32, 32, 0), 1'350);  // late, but inside the closed pause
    for (std::int64_t at : {1'450, 1'500}) run.pipeline->video(solid_frame(32, 32, 0), at);
    ASSERT_TRUE(run.pipeline->finish());

    // Track 1 is the video. With the origin at 1'000, the first three frames land at 0, 50 and
    // 100. The last two lose the 300 ms of the pause: 1'450 becomes 1'150, written as 150, and
    // 1'500 becomes 200. The late frame at 1'350 leaves no block.
    const auto stream = tandrel::testing::parse_stream(tandrel::testing::file_bytes(run.dir / "recording.webm"));
    ASSERT_FALSE(stream.error) << *stream.error;
    std::vector<std::int64_t> times;
    for (const auto& block : tandrel::testing::blocks_of(stream, 1)) times.push_back(block.time());
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 50, 100, 150, 200}));
}

TEST(MediaPipelineVideo, AtMost40FramesWaitAndTheNextIsTakenAgainOnceOneIsGone) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    Codecs codecs = Codecs::recording();
    // The flags are shared by value because the codecs are copied into the pipeline and run on its
    // thread. The time limit on the wait lets that thread go on even if the test stops before
    // releasing it.
    codecs.vp8 = [entered, release](std::uint32_t w, std::uint32_t h) {
        entered->store(true);
        // Holds the encoder thread inside its first frame: the frames after it pile up in the channel.
        (void)runtime::wait_until([&] { return release->load(); }, std::chrono::seconds(30));
        return media::vp8::Vp8Encoder::create(w, h, 20, 1'500, 200);
    };
    PipelineRun run({.audio_only = false, .codecs = codecs});
    EXPECT_TRUE(run.pipeline->wants_video());
    run.pipeline->video(solid_frame(32, 32, 0), 1'000);
    // The first frame must have left the queue before the others are pushed, or it would count as
    // one of the waiting and shift both numbers by one.
    ASSERT_TRUE(runtime::wait_until([&] { return entered->load(); }));
    // 41 frames meet a queue of 40: the first 40 wait and the last is counted as dropped.
    for (int k = 1; k <= 41; ++k) run.pipeline->video(solid_frame(32, 32, 0), 1'000 + k * 50);
    EXPECT_EQ(run.pipeline->video_frames_waiting(), 40u);
    EXPECT_EQ(run.pipeline->dropped_video_frames(), 1u);

    release->store(true);
    ASSERT_TRUE(runtime::wait_until([&] { return run.pipeline->video_frames_waiting() == 0; }));
    run.pipeline->video(solid_frame(32, 32, 0), 4'000);
    EXPECT_EQ(run.pipeline->dropped_video_frames(), 1u);
    ASSERT_TRUE(run.pipeline->finish());
    const auto stream = tandrel::testing::parse_stream(tandrel::testing::file_bytes(run.dir / "recording.webm"));
    // The frame held in the encoder, the 40 that waited and the one sent after the release. The
    // dropped frame left no block.
    EXPECT_EQ(tandrel::testing::blocks_of(stream, 1).size(), 1u + 40u + 1u);
}

TEST(MediaPipelineFinish, FinishingDrainsTheMicrophonePublishesTheStopTimeAndHappensOnce) {
    auto clock = runtime::VirtualClock::create();
    // Installed before the pipeline exists, so that the stop time comes from this clock and can be
    // compared exactly.
    runtime::ClockScope scope(clock);
    PipelineRun run({});
    run.pipeline->audio(records::AudioSource::Mic, 0, stereo(30, 0.3f));  // held by the canceller: no far end yet
    EXPECT_TRUE(run.taken_forwarded().empty());
    // Moves the clock well away from its starting time, so a stop time taken at creation would not
    // match.
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(run.pipeline->finish());

    const auto forwarded = run.taken_forwarded();
    ASSERT_EQ(forwarded.size(), 3u) << "three 10 ms frames";
    const auto stream = tandrel::testing::parse_stream(tandrel::testing::file_bytes(run.dir / "recording.webm"));
    // Track 2 is the audio. The 30 ms held by the canceller fill one 20 ms packet, and the
    // remaining 10 ms are too short for another.
    EXPECT_EQ(tandrel::testing::blocks_of(stream, 2).size(), 1u) << "20 ms mixed, 10 ms left in the mixer";
    const auto last = run.progress->get();
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(last.bytes, std::filesystem::file_size(run.dir / "recording.webm"));
    EXPECT_EQ(last.stopped_at, clock->utc_now());
    EXPECT_FALSE(run.progress->sender_alive());
    for (auto* lane : {&run.me, &run.them}) {
        // A lane reads as closed once its sender is gone and what it still held has been taken.
        EXPECT_TRUE(runtime::wait_until([&] {
            // Draining belongs inside the condition: a lane with items still queued does not read
            // as closed, and checking alone would wait in vain.
            PipelineRun::items(*lane);
            return lane->is_closed();
        })) << "both lanes are closed";
    }

    const auto again = run.pipeline->finish();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "the pipeline is already finished");
    run.pipeline->audio(records::AudioSource::App, 100, stereo(10, 0.1f));  // discarded without a word
}

TEST(MediaPipelineFinish, AFileTheDiskCutsShortAtTheEndIsStillFinishedAndTheFailureAnswered) {
    auto disk_full = std::make_shared<std::atomic<bool>>(false);
    // Behaves like write on a full disk, -1 with errno set, once the flag is up. Until then the
    // bytes really reach the file.
    PipelineRun run({.audio_only = false, .write_file = [disk_full](int fd, const void* data, std::size_t size) -> ssize_t {
        if (disk_full->load()) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    }});
    // Half a second of video: the writer holds its blocks until the end sequence.
    for (std::int64_t t = 0; t <= 500; t += 50) run.pipeline->video(solid_frame(64, 48, 80), 1'000 + t);
    run.wait_started();
    // The flag may go up only after the file has begun and the encoder has taken all frames, so
    // that the failure falls into the end sequence and not into the opening.
    ASSERT_TRUE(runtime::wait_until([&] { return run.pipeline->video_frames_waiting() == 0; }));
    disk_full->store(true);
    const auto finished = run.pipeline->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "could not write the recording file: No space left on device");
    // The uploader still hears the end, with what reached the disk.
    const auto last = run.progress->get();
    // A failed finish publishes the same closing progress as a good one: finished, a stop time and
    // the size actually on disk. That size is above zero because the beginning was written before
    // the disk filled up.
    EXPECT_TRUE(last.finished);
    EXPECT_TRUE(last.stopped_at.has_value());
    EXPECT_EQ(last.bytes, std::filesystem::file_size(run.dir / "recording.webm"));
    EXPECT_GT(last.bytes, 0u);
    EXPECT_FALSE(run.progress->sender_alive());
}

TEST(MediaPipelineFinish, AnExceptionOnTheEncoderThreadEndsItAsAnAbnormalEnd) {
    Codecs codecs = Codecs::recording();
    // Throws on the encoder thread when the file is opened. An exception that left a plain
    // std::thread would end the whole process, so finish reporting it shows that it was caught on
    // the way.
    codecs.opus = []() -> Result<media::opus_enc::OpusEncoder> { throw std::runtime_error("out of encoders"); };
    PipelineRun run({.audio_only = false, .codecs = codecs});
    diagnostics::Capture captured;
    run.pipeline->video(solid_frame(16, 16, 0), 1'000);  // the thread dies opening the file with it
    // The thread takes this one frame before it dies, so the queue is empty when the count below
    // begins.
    ASSERT_TRUE(runtime::wait_until([&] { return run.pipeline->video_frames_waiting() == 0; }));
    // Nobody empties the queue any more: 40 of the 45 frames fill it and 5 are dropped. Pushing
    // neither blocks nor fails, so capture can go on until finish reports the error.
    for (int k = 1; k <= 45; ++k) run.pipeline->video(solid_frame(16, 16, 0), 1'000 + k * 50);
    run.pipeline->audio(records::AudioSource::App, 1'000, stereo(10, 0.1f));
    EXPECT_EQ(run.pipeline->dropped_video_frames(), 5u) << "frames stop at the limit once nobody takes them";
    const auto finished = run.pipeline->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "the encoder thread panicked");
    EXPECT_FALSE(run.progress->sender_alive()) << "the file went with the thread";
}

TEST(MediaPipelineFinish, APipelineReleasedWithoutFinishingEndsItsThreadByItself) {
    // Covers a thread still waiting for its first media and one with a file already open.
    for (bool with_media : {false, true}) {
        SCOPED_TRACE(with_media);
        PipelineRun run({});
        if (with_media) {
            run.pipeline->audio(records::AudioSource::App, 0, stereo(100, 0.2f));
            run.wait_started();
        }
        // Lets go of the test's own reference without calling finish. The progress sender lives
        // with the file, so its disappearance is how the end of the thread is seen from here.
        run.pipeline.reset();
        EXPECT_TRUE(runtime::wait_until([&] { return !run.progress->sender_alive(); })) << "the file was closed";
    }
}

TEST(MediaPipelineEvents, CaptureFailuresReachTheSessionUnchanged) {
    PipelineRun run({});
    run.pipeline->failed("the stream stopped");
    run.pipeline->failed("the stream stopped");
    EXPECT_EQ(run.events.try_recv(), PipelineEvent(event::Failed{"the stream stopped"}));
    EXPECT_EQ(run.events.try_recv(), PipelineEvent(event::Failed{"the stream stopped"})) << "no de-duplication here";
    // Failure reports are not media: with nothing captured, finish answers an error of its own.
    ASSERT_TRUE(run.pipeline->finish().error().message == "the capture produced nothing to record");
}

TEST(MediaPipelineCreation, AFileThatCannotBeCreatedIsReportedWithItsContext) {
    tandrel::testing::TempDir dir;
    auto [progress_tx, progress_rx] = runtime::watch(records::FileProgress{});
    const auto created = MediaPipeline::create(dir / "missing" / "recording.webm", std::move(progress_tx), true,
                                               std::nullopt, nullptr);
    ASSERT_FALSE(created);
    // rfind with position 0 tests for a prefix. The system's reason follows it and is left open.
    EXPECT_EQ(created.error().message.rfind("create the recording file: ", 0), 0u) << created.error().message;
    // The sender was moved into create, so it must also go away when creation fails, or a reader
    // of the progress would wait for an end that does not come.
    EXPECT_FALSE(progress_rx.sender_alive()) << "the progress sender is released";
}

}  // namespace
}  // namespace tandrel::recorder::pipeline
