/*
 * Drives one recording pipeline from four threads and checks that it still finishes its file and
 * reports no failure. Three threads push frames, app audio and microphone audio while the test's
 * own thread pauses, resumes and polls. The feeding threads are joined before finish(), and the
 * progress value and queued events are examined only after that.
 */
#include "recorder/media_pipeline.hpp"

#include "recorder/pipeline_support.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tandrel::recorder::pipeline {
namespace {

using live_transcript::session::FeedItem;

// The three capture threads of a video recording (frames, call audio, microphone) feed one pipeline while
// the session pauses and resumes it and the status ticker reads it; ThreadSanitizer watches.
TEST(MediaPipelineConcurrency, ThreeCaptureThreadsAndTheSessionShareOnePipeline) {
    tandrel::testing::TempDir dir;
    auto [progress_tx, progress_rx] = runtime::watch(records::FileProgress{});
    auto [me_tx, me_rx] = runtime::unbounded_channel<FeedItem>();
    auto [them_tx, them_rx] = runtime::unbounded_channel<FeedItem>();
    auto [chunks_tx, chunks_rx] = runtime::unbounded_channel<records::AudioChunk>();
    PipelineParts parts;
    // Has to be set before create, which takes the parts by move.
    parts.echo_canceller = tandrel::testing::pass_through_canceller;
    auto created = MediaPipeline::create(dir / "recording.webm", std::move(progress_tx), false, std::move(chunks_tx),
                                         std::make_shared<live_transcript::TranscriptFeed>(me_tx, them_tx),
                                         std::move(parts));
    ASSERT_TRUE(created) << created.error().message;
    auto pipeline = created->pipeline;

    constexpr std::int64_t kMediaMs = 3'000;
    // Nothing here waits for real time: 60 frames and 300 audio blocks per source, stamped across
    // 3,000 ms, are pushed as fast as the threads run.
    std::thread screen([&] {
        for (std::int64_t at = 0; at < kMediaMs; at += 50) pipeline->video(tandrel::testing::solid_frame(32, 32, 80), at);
    });
    auto audio_thread = [&](records::AudioSource source) {
        // The source is captured by value because the parameter is gone once audio_thread returns,
        // while the thread runs on.
        return std::thread([&, source] {
            for (std::int64_t at = 0; at < kMediaMs; at += 10) pipeline->audio(source, at, tandrel::testing::stereo(10, 0.1f));
        });
    };
    std::thread call = audio_thread(records::AudioSource::App);
    std::thread microphone = audio_thread(records::AudioSource::Mic);
    for (int tick = 0; tick < 200; ++tick) {
        // Pauses at ticks 10, 60, 110 and 160, each resumed ten ticks later. The results are
        // ignored, as a pause may come before a capture thread has delivered anything.
        if (tick % 50 == 10) (void)pipeline->pause();
        if (tick % 50 == 20) (void)pipeline->resume();
        (void)pipeline->take_levels();
        (void)pipeline->paused();
        (void)pipeline->elapsed();
        std::this_thread::yield();
    }
    screen.join();
    call.join();
    microphone.join();
    (void)pipeline->resume();

    ASSERT_TRUE(pipeline->finish());
    EXPECT_TRUE(progress_rx.get().finished);
    EXPECT_GT(progress_rx.get().bytes, 0u);
    bool started = false;
    while (auto event = created->events.try_recv()) {
        // The message is only evaluated when the expectation fails, so std::get does not throw for
        // the other kinds of event.
        EXPECT_FALSE(std::holds_alternative<event::Failed>(*event)) << std::get<event::Failed>(*event).message;
        started = started || std::holds_alternative<event::Started>(*event);
    }
    EXPECT_TRUE(started);
}

}  // namespace
}  // namespace tandrel::recorder::pipeline
