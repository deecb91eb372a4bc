/*
 * Runs the encoder thread by itself, sending it the messages the pipeline would send, and reads
 * the finished WebM file back from disk. Frames and audio blocks carry stamps in milliseconds; the
 * first accepted medium sets the origin, and times in the file count from there. Ending the run
 * joins the thread, so the events, the shared counters and the file can then be read without
 * racing it. Failures are provoked by replacing a codec, by a frame of another size or by a write
 * function that runs out of space.
 */
#include "recorder/encoder_thread.hpp"

#include "recorder/pipeline_support.hpp"
#include "runtime/thread.hpp"
#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <set>

namespace tandrel::recorder::pipeline {
namespace {

using tandrel::testing::solid_frame;
using tandrel::testing::stereo;

constexpr int kVideoTrack = 1;
constexpr int kAudioTrack = 2;

// One encoder thread over a file in a temporary folder, fed by the test as the pipeline would feed it.
struct EncoderRun {
    // Declared first because path is built from it; members are initialised in this order and
    // destroyed in reverse.
    tandrel::testing::TempDir dir;
    std::filesystem::path path = dir / "recording.webm";
    runtime::Sender<Message> messages;
    runtime::Receiver<PipelineEvent> events;
    std::optional<runtime::WatchReceiver<records::FileProgress>> progress;
    std::optional<runtime::Receiver<records::AudioChunk>> chunks;
    // Shared with the encoder thread, which stores the stamp of the medium that opens the
    // recording. It stays at kOriginUnset when nothing could be recorded.
    Origin origin = std::make_shared<std::atomic<std::int64_t>>(kOriginUnset);
    // Counts frames sent and not yet taken. The sender adds one and the thread subtracts one, also
    // for frames it ignores or drops after a failure; otherwise a sender waiting on the count
    // would stall.
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<runtime::Thread<Result<EncodedFile>>> thread;

    struct Options {
        bool audio_only = false;
        bool with_chunks = false;
        Codecs codecs = Codecs::recording();
        ProgressFile::WriteCall write_call = nullptr;
    };

    explicit EncoderRun(Options options) {
        auto [progress_tx, progress_rx] = runtime::watch(records::FileProgress{});
        progress = std::move(progress_rx);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto [tx, rx] = runtime::unbounded_channel<Message>();
        auto [events_tx, events_rx] = runtime::unbounded_channel<PipelineEvent>();
        messages = std::move(tx);
        events = std::move(events_rx);
        Taps taps{.origin = origin, .chunks = std::nullopt};
        // The chunk receiver exists only when asked for, so a test that reads run.chunks has to
        // set with_chunks.
        if (options.with_chunks) {
            auto [chunks_tx, chunks_rx] = runtime::unbounded_channel<records::AudioChunk>();
            taps.chunks = std::move(chunks_tx);
            chunks = std::move(chunks_rx);
        }
        EncoderInputs inputs{
            .messages = std::move(rx),
            .file = ProgressFile(fd, std::move(progress_tx), options.write_call),
            .taps = std::move(taps),
            .events = std::move(events_tx),
            .video_in_flight = in_flight,
            .audio_only = options.audio_only,
            .codecs = std::move(options.codecs),
        };
        // The lambda is mutable because it moves its captured inputs on into encoder_thread; it
        // can therefore run just once.
        auto spawned = runtime::spawn_thread("recording-encoder", [inputs = std::move(inputs)]() mutable {
            return encoder_thread(std::move(inputs));
        });
        EXPECT_TRUE(spawned);
        thread.emplace(std::move(*spawned));
    }

    void video(std::int64_t pts, std::uint8_t luma = 60, std::uint32_t width = 64, std::uint32_t height = 48) {
        // Counted before sending: the thread may take the frame at once, and subtracting first
        // would wrap the unsigned count below zero.
        in_flight->fetch_add(1);
        messages.send(message::Video{solid_frame(width, height, luma), pts});
    }
    void audio(records::AudioSource source, std::int64_t pts, std::int64_t ms, float value = 0.1f) {
        messages.send(message::Audio{source, pts, stereo(ms, value)});
    }
    // Blocks of 10 ms from `from` up to `to` (exclusive), as capture delivers them.
    void audio_run(records::AudioSource source, std::int64_t from, std::int64_t to) {
        // From 800 to 1,000 this sends 20 blocks, the last stamped 990.
        for (std::int64_t at = from; at < to; at += 10) audio(source, at, 10);
    }

    // Can be used once per run, since it joins the thread. End queues behind the messages already
    // sent, so those are handled first. The outer result tells whether the thread ended normally,
    // the inner one what the encoder made of the recording.
    Result<EncodedFile> end() {
        messages.send(message::End{});
        auto joined = thread->join();
        EXPECT_TRUE(joined) << "the encoder thread ended abnormally";
        return std::move(*joined);
    }

    // Takes what is queued without waiting and empties the channel, so a second call returns
    // nothing new. After end() the list is complete.
    std::vector<PipelineEvent> all_events() {
        std::vector<PipelineEvent> out;
        while (auto event = events.try_recv()) out.push_back(std::move(*event));
        return out;
    }

    tandrel::testing::ParsedStream parsed() const {
        auto stream = tandrel::testing::parse_stream(tandrel::testing::file_bytes(path));
        EXPECT_FALSE(stream.error) << *stream.error;
        return stream;
    }

    // Block times of one track in file order, in milliseconds from the origin, optionally limited
    // to key frames. The file is parsed afresh on each call.
    std::vector<std::int64_t> times(int track, bool keys_only = false) const {
        std::vector<std::int64_t> out;
        for (const auto& block : tandrel::testing::blocks_of(parsed(), track)) {
            if (!keys_only || block.key) out.push_back(block.time());
        }
        return out;
    }
};

TEST(EncoderThread, AVideoRecordingOpensWithItsFirstFrameAndDropsEarlierAudio) {
    EncoderRun run({});
    // These 20 blocks come before any frame and must leave no packet. The 100 ms sent after the
    // frame make five packets of 20 ms, at 0 to 80.
    run.audio_run(records::AudioSource::Mic, 800, 1'000);
    run.video(1'000);
    run.audio_run(records::AudioSource::Mic, 1'000, 1'100);
    auto file = run.end();
    ASSERT_TRUE(file) << file.error().message;

    EXPECT_EQ(run.all_events(), (std::vector<PipelineEvent>{event::Started{64, 48}}));
    EXPECT_EQ(run.origin->load(), 1'000);
    EXPECT_EQ(run.times(kVideoTrack), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(run.times(kAudioTrack), (std::vector<std::int64_t>{0, 20, 40, 60, 80}));
    EXPECT_EQ(run.in_flight->load(), 0u);
}

TEST(EncoderThread, VideoTimesAreMadeStrictlyIncreasing) {
    EncoderRun run({});
    // A time not above the previous one becomes the previous plus 1. Less the origin of 1,000 the
    // stamps are 0, 0, -10, 100 and 101, so the second becomes 1 and the third 2, while the last
    // two stand.
    for (std::int64_t pts : {1'000, 1'000, 990, 1'100, 1'101}) run.video(pts);
    ASSERT_TRUE(run.end());
    EXPECT_EQ(run.times(kVideoTrack), (std::vector<std::int64_t>{0, 1, 2, 100, 101}));
}

TEST(EncoderThread, AStillScreenGetsAFrameEverySecondOfMediaTime) {
    EncoderRun run({});
    run.video(1'000);
    run.audio_run(records::AudioSource::App, 1'000, 6'010);  // the newest block starts at 6,000: 5 s of media
    // This frame lies 4,500 ms into the file, behind the repeat already written at 5,000, so it
    // gets 5,001.
    run.video(5'500);                                // arrives late: moved after the repeated frame at 5,000
    ASSERT_TRUE(run.end());
    EXPECT_EQ(run.times(kVideoTrack), (std::vector<std::int64_t>{0, 1'000, 2'000, 3'000, 4'000, 5'000, 5'001}));
}

TEST(EncoderThread, KeyFramesAreForcedEveryTenSecondsCountedFromTheLastKeyFrame) {
    struct Case {
        std::string name;
        std::uint32_t encoder_key_distance;
        std::vector<std::int64_t> keys;
    };
    // Frames come one second apart. With a distance of 200 the encoder makes no further key frame
    // of its own among these 22, so the forced ones show at 10 s and 20 s. With a distance of 4
    // its own come every 4 s, and the ten-second count never runs out.
    for (const auto& c : {Case{"forced only", 200, {0, 10'000, 20'000}},
                          Case{"the encoder's own key frames restart the count", 4, {0, 4'000, 8'000, 12'000, 16'000, 20'000}}}) {
        SCOPED_TRACE(c.name);
        Codecs codecs = Codecs::recording();
        codecs.vp8 = [distance = c.encoder_key_distance](std::uint32_t w, std::uint32_t h) {
            return media::vp8::Vp8Encoder::create(w, h, 20, 1'500, distance);
        };
        EncoderRun run({.codecs = codecs});
        for (std::int64_t k = 0; k <= 21; ++k) run.video(1'000 + k * 1'000);
        ASSERT_TRUE(run.end());
        EXPECT_EQ(run.times(kVideoTrack, true), c.keys);
    }
}

TEST(EncoderThread, AnAudioRecordingStartsWithItsFirstBlockAndIgnoresFrames) {
    EncoderRun run({.audio_only = true});
    // A frame neither starts an audio recording nor sets its origin: the origin is the first
    // block's 500, not 400.
    run.video(400);
    run.audio_run(records::AudioSource::Mic, 500, 600);
    run.video(550);
    auto file = run.end();
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(run.all_events(), (std::vector<PipelineEvent>{event::Started{0, 0}}));
    EXPECT_EQ(run.origin->load(), 500);
    EXPECT_TRUE(run.times(kVideoTrack).empty());
    EXPECT_EQ(run.times(kAudioTrack), (std::vector<std::int64_t>{0, 20, 40, 60, 80}));
    EXPECT_EQ(run.in_flight->load(), 0u) << "ignored frames still leave the count";
    EXPECT_EQ(file->file.bytes_written(), std::filesystem::file_size(run.path));
}

TEST(EncoderThread, AudioBeforeTheOriginAndAPartialBlockAtTheEndAreNotWritten) {
    EncoderRun run({});
    run.video(1'000);
    // The 100 ms of audio fill five packets of 20 ms, starting at -10, 10, 30, 50 and 70. The
    // first begins before the origin and is left out. The 15 ms that follow cannot fill a packet
    // and are left out too.
    run.audio_run(records::AudioSource::Mic, 990, 1'090);  // the first block spans -10 .. 10 ms
    run.audio(records::AudioSource::Mic, 1'090, 15);       // leaves 15 ms in the mixer
    ASSERT_TRUE(run.end());
    EXPECT_EQ(run.times(kAudioTrack), (std::vector<std::int64_t>{10, 30, 50, 70}));
}

TEST(EncoderThread, EndingWithoutMediaOrByClosingTheChannel) {
    {
        EncoderRun run({});
        auto file = run.end();
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().message, "the capture produced nothing to record");
        EXPECT_TRUE(run.all_events().empty()) << "no Started";
    }
    {
        EncoderRun run({.audio_only = true});
        run.audio_run(records::AudioSource::App, 0, 100);
        // Replacing the sender destroys the only one, which closes the channel. The thread is then
        // joined directly, because end() would send on a sender that no longer has a channel.
        run.messages = runtime::Sender<Message>();  // the pipeline went away: the same as End
        auto joined = run.thread->join();
        ASSERT_TRUE(joined && *joined);
        EXPECT_EQ(run.times(kAudioTrack).size(), 5u);
    }
}

TEST(EncoderThread, AfterAFailureMediaIsDroppedAndTheFileIsStillFinished) {
    EncoderRun run({});
    run.video(1'000);
    run.audio_run(records::AudioSource::App, 1'000, 1'500);
    // The failure falls 500 ms into the file. Media sent afterwards is dropped, yet end() still
    // returns a file holding what came before.
    run.video(1'500, 60, 32, 32);  // the window changed size: the encoder refuses the frame
    run.video(1'550);
    run.audio_run(records::AudioSource::App, 1'500, 3'000);
    auto file = run.end();
    ASSERT_TRUE(file) << file.error().message;

    const auto events = run.all_events();
    // Started and a single Failed: the media that arrives later must not report the failure again.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], PipelineEvent(event::Failed{"recording pipeline: frame is 32x32, encoder expects 64x48"}));
    EXPECT_EQ(run.times(kVideoTrack), (std::vector<std::int64_t>{0}));
    const auto audio = run.times(kAudioTrack);
    ASSERT_FALSE(audio.empty());
    EXPECT_LT(audio.back(), 500) << "nothing after the failure";
    EXPECT_EQ(run.in_flight->load(), 0u) << "a failed thread still takes frames off the channel";
    EXPECT_EQ(file->file.bytes_written(), std::filesystem::file_size(run.path));
}

TEST(EncoderThread, AnEncoderThatCannotBeMadeFailsOnceAndLeavesTheOutputUnopened) {
    Codecs codecs = Codecs::recording();
    // The codec factory itself fails, so no Started is sent and the origin stays unset. The second
    // frame meets the same failed thread and must not add a second event.
    codecs.opus = []() -> Result<media::opus_enc::OpusEncoder> { return fail("create the opus encoder: boom"); };
    EncoderRun run({.codecs = codecs});
    run.video(1'000);
    run.video(1'050);
    auto file = run.end();
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "the capture produced nothing to record");
    EXPECT_EQ(run.all_events(),
              (std::vector<PipelineEvent>{event::Failed{"recording pipeline: create the opus encoder: boom"}}));
    EXPECT_EQ(run.origin->load(), kOriginUnset);
}

// Writes pass until `budget` bytes have gone through, then the disk is full.
std::atomic<long> write_budget{0};
// Counts calls made after the one that first reported a full disk. The tests expect 0, since a
// writer that tried again could append data behind a torn block.
std::atomic<int> writes_after_failure{0};
// These three are atomic because the encoder thread uses them inside the write call while the test
// thread sets and reads them. They outlive a single test, so each test sets them anew.
std::atomic<bool> disk_full{false};

// Stands in for write and can write less than asked. With 7 bytes left and 100 requested it writes
// 7 and returns 7; the next call finds nothing left, marks the disk full and fails with ENOSPC.
// That failing call is not counted in writes_after_failure, only later ones are.
ssize_t filling_write(int fd, const void* data, std::size_t size) {
    if (disk_full) {
        ++writes_after_failure;
        errno = ENOSPC;
        return -1;
    }
    const long left = write_budget.load();
    if (left <= 0) {
        disk_full = true;
        errno = ENOSPC;
        return -1;
    }
    const auto n = std::min<std::size_t>(size, static_cast<std::size_t>(left));
    write_budget -= static_cast<long>(n);
    return ::write(fd, data, n);
}

TEST(EncoderThread, AfterAFailedWriteNothingMoreIsWrittenAndWhatReachedTheDiskIsHandedBack) {
    // Set before the run is created, since the thread can write as soon as it has media.
    write_budget = 4'000;
    disk_full = false;
    writes_after_failure = 0;
    EncoderRun run({.write_call = &filling_write});
    for (std::int64_t k = 0; k < 40; ++k) {
        // The brightness changes with each frame, from 0 to 195, so the encoder does not see a
        // still picture.
        run.video(1'000 + k * 50, static_cast<std::uint8_t>(k * 5));
        run.audio_run(records::AudioSource::App, 1'000 + k * 50, 1'050 + k * 50);
    }
    auto file = run.end();
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(file->file.broken());
    EXPECT_EQ(writes_after_failure.load(), 0) << "neither later media nor the end sequence write after the failure";
    // The count includes the part of the torn block that got through, so it agrees with the file's
    // real size.
    EXPECT_EQ(file->file.bytes_written(), 4'000u);
    EXPECT_EQ(std::filesystem::file_size(run.path), 4'000u);
    const auto events = run.all_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<event::Failed>(events[1]).message,
              "recording pipeline: could not write the recording file: No space left on device");
    // The end answers the failure too: the session may have stopped for another reason before it read it.
    ASSERT_TRUE(file->failure);
    // The failure handed back with the file lacks the "recording pipeline: " prefix that the
    // event's message carries.
    EXPECT_EQ(file->failure->message, "could not write the recording file: No space left on device");
}

TEST(EncoderThread, AWriteThatFailsInTheEndSequenceKeepsWhatReachedTheDiskAndTheFileIsStillFinished) {
    disk_full = false;
    writes_after_failure = 0;
    // Practically unlimited while recording, so the first failure can only come after the budget
    // is cut below.
    write_budget = std::numeric_limits<long>::max();
    EncoderRun run({.write_call = &filling_write});
    // Video alone: a block is written once the queue spans more than a second, so frames up to 2,000 ms
    // and one at 3,500 ms write every block before it; the frame at 3,500 ms and one a millisecond later
    // stay queued for the end sequence.
    for (std::int64_t t = 0; t <= 2'000; t += 50) run.video(1'000 + t, static_cast<std::uint8_t>(t / 20));
    run.video(1'000 + 3'500);
    // The same stamp again: the rule of increasing times turns it into 3,501.
    run.video(1'000 + 3'500);
    // Messages are taken in order, so once the last frame has been taken every earlier one has been
    // written, and the last one writes nothing.
    ASSERT_TRUE(runtime::wait_until([&] { return run.in_flight->load() == 0; }));
    // The thread is idle now, so this size stays still and serves as the base for the checks
    // below.
    const auto recorded = run.progress->get().bytes;
    ASSERT_GT(recorded, 0u);
    // Safe to change here because the thread writes nothing until End arrives.
    write_budget = 7;  // the end sequence's first block is torn after 7 bytes, then the disk is full

    auto file = run.end();
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(file->file.broken());
    EXPECT_EQ(writes_after_failure.load(), 0);
    EXPECT_EQ(file->file.bytes_written(), recorded + 7);
    EXPECT_EQ(std::filesystem::file_size(run.path), recorded + 7);
    // Nobody reads events once End was sent: the failure comes back with the file.
    ASSERT_TRUE(file->failure);
    EXPECT_EQ(file->failure->message, "could not write the recording file: No space left on device");
    const auto events = run.all_events();
    // Started alone: unlike a failure during recording, this one is not sent as an event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::Started>(events[0]));

    // What MediaPipeline::finish then publishes for the uploader: the true size, the stop time, finished.
    const runtime::UtcTime stopped_at = runtime::real_clock()->utc_now();
    file->file.finish(stopped_at);
    const auto last = run.progress->get();
    EXPECT_EQ(last.bytes, recorded + 7);
    EXPECT_EQ(last.stopped_at, stopped_at);
    EXPECT_TRUE(last.finished);
    // Everything before the torn block reads back: the 41 frames written while recording.
    auto cut = tandrel::testing::file_bytes(run.path);
    // Cuts off the 7 torn bytes so that the parser meets whole blocks only.
    cut.resize(recorded);
    const auto stream = tandrel::testing::parse_stream(cut);
    EXPECT_FALSE(stream.error);
    EXPECT_EQ(tandrel::testing::blocks_of(stream, kVideoTrack).size(), 41u);
}

TEST(EncoderThread, TheLastLiveAudioChunkIsMarkedLast) {
    EncoderRun run({.audio_only = true, .with_chunks = true});
    // One second of audio is not enough to complete a chunk while recording, so the single chunk
    // comes from the end sequence and must be the one marked last.
    run.audio_run(records::AudioSource::Mic, 0, 1'000);
    ASSERT_TRUE(run.end());
    std::vector<records::AudioChunk> chunks;
    while (auto chunk = run.chunks->try_recv()) chunks.push_back(std::move(*chunk));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].last);
    // The chunk is parsed by itself, without the file, so it must be a readable stream in its own
    // right.
    const auto stream = tandrel::testing::parse_stream(chunks[0].bytes);
    EXPECT_FALSE(stream.error);
    EXPECT_EQ(stream.blocks.size(), run.times(kAudioTrack).size()) << "the chunk holds the file's packets";
}

}  // namespace
}  // namespace tandrel::recorder::pipeline
