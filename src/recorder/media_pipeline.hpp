#pragma once

// The capture sink of one recording. Capture threads hand it frames and audio blocks concurrently; it
// measures the levels, drops what falls inside a pause and closes the gap, cancels the call's echo in the
// microphone, feeds both sources to the live transcript and passes everything to the "recording-encoder"
// thread, which writes the growing file. Capture never waits for that thread: its channel is unbounded
// and at most 40 video frames wait in it.
//
// Two locks, never held together: the pause lock (the pause timeline) and the echo lock (the echo
// canceller, and every hand-over to the transcript and the encoder, so both see one order).

#include "common/result.hpp"
#include "live_transcript/feed.hpp"
#include "media/echo_canceller.hpp"
#include "recorder/encoder_thread.hpp"
#include "recorder/pause_timeline.hpp"
#include "recorder/pipeline_messages.hpp"
#include "records/capture_sink.hpp"
#include "runtime/thread.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace tandrel::recorder::pipeline {

// Sees every audio block as it is handed to the encoder, in that order (the microphone after echo
// cancelling); called under the echo lock, so it must be quick and must not call back into the pipeline.
using ForwardObserver = std::function<void(records::AudioSource source, std::int64_t pts, std::span<const float> samples)>;

// What a pipeline is built from; tests and the measuring tools replace the codecs, the echo canceller's
// module or watch what is forwarded.
struct PipelineParts {
    Codecs codecs = Codecs::recording();
    std::function<Result<media::echo::EchoCanceller>()> echo_canceller = [] {
        return media::echo::EchoCanceller::create();
    };
    ForwardObserver on_forward;
    // The system call that writes the file (none: write(2)); tests fill or block the disk with it.
    ProgressFile::WriteCall write_file;
};

class MediaPipeline final : public records::CaptureSink {
public:
    struct Created {
        std::shared_ptr<MediaPipeline> pipeline;
        runtime::Receiver<PipelineEvent> events;
    };

    // Creates the file and starts the encoder thread, on the calling context's clock.
    static Result<Created> create(const std::filesystem::path& path, runtime::WatchSender<records::FileProgress> progress,
                                  bool audio_only, std::optional<runtime::Sender<records::AudioChunk>> chunks,
                                  std::shared_ptr<live_transcript::TranscriptFeed> feed, PipelineParts parts = {});

    ~MediaPipeline() override;
    MediaPipeline(const MediaPipeline&) = delete;
    MediaPipeline& operator=(const MediaPipeline&) = delete;

    bool wants_video() override;
    void video(records::I420Frame frame, std::int64_t pts_ms) override;
    void audio(records::AudioSource source, std::int64_t pts_ms, std::vector<float> samples) override;
    void failed(std::string text) override;

    // True when a pause began (or ended) now.
    bool pause();
    bool resume();
    // Recording time without the pauses.
    runtime::Duration elapsed();
    // Where the newest audio handed to the transcript ends, in milliseconds from the recording origin:
    // the time base of the transcript's lines (pauses closed up). None before the origin is known. The
    // speaker watcher dates its readings of the meeting page with it, so names and lines share one clock.
    std::optional<std::int64_t> transcript_time() const;
    bool paused();

    // The loudest level of each source since the previous call, from 0 to 1; both reset to 0.
    struct Levels {
        float system = 0;
        float microphone = 0;
    };
    Levels take_levels();

    // Drains the echo canceller, closes the transcript lanes, ends the encoder thread and publishes the
    // final progress. A file that a failure cut short is finished all the same, so that what was written
    // is uploaded, and the failure is answered. Blocks; run it on the blocking pool once capture has stopped.
    Result<void> finish();

    // Video frames handed to the encoder thread and not yet taken by it.
    std::uint64_t video_frames_waiting() const noexcept { return in_flight_->load(); }
    // Frames refused because 40 were already waiting for the encoder thread.
    std::uint64_t dropped_video_frames() const noexcept { return dropped_video_.load(std::memory_order_relaxed); }

    // Exposed for the level tests: the root mean square of a block, 0 when not finite, at most 1.
    static float block_level(std::span<const float> samples);

private:
    struct Private {};

public:
    MediaPipeline(Private, std::shared_ptr<runtime::Clock> clock, runtime::Sender<Message> encoder,
                  runtime::Sender<PipelineEvent> events, std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                  runtime::Thread<Result<EncodedFile>> thread, std::shared_ptr<live_transcript::TranscriptFeed> feed,
                  Origin origin, media::echo::EchoCanceller echo, bool audio_only, ForwardObserver on_forward);

private:
    void accept_audio(records::AudioSource source, std::int64_t pts_ms, std::vector<float> samples);
    void accept_video(records::I420Frame frame, std::int64_t pts_ms);
    // Hands one processed block to the transcript and the encoder; called under the echo lock.
    void forward(records::AudioSource source, std::int64_t pts, std::vector<float> samples);
    void forward_ready_microphone();
    // Whether the canceller holds microphone that begins a line the encoder has not heard yet.
    bool microphone_line_waits() const;
    void forward_held_call();

    std::shared_ptr<runtime::Clock> clock_;
    runtime::Sender<Message> encoder_;
    runtime::Sender<PipelineEvent> events_;
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
    std::mutex thread_mutex_;
    std::optional<runtime::Thread<Result<EncodedFile>>> thread_;
    std::atomic<std::uint32_t> system_level_{0};
    std::atomic<std::uint32_t> microphone_level_{0};
    std::mutex pause_mutex_;
    PauseTimeline timeline_;
    std::shared_ptr<live_transcript::TranscriptFeed> feed_;
    Origin origin_;
    std::mutex echo_mutex_;
    media::echo::EchoCanceller echo_;
    // Under the echo lock: where the last microphone frame handed on ends (48 kHz samples), and the call's
    // blocks kept back while the canceller holds the start of a microphone line.
    std::optional<std::int64_t> microphone_end_;
    std::vector<message::Audio> held_call_;
    bool audio_only_;
    ForwardObserver on_forward_;
    std::atomic<std::uint64_t> dropped_video_{0};
    std::atomic<std::int64_t> transcript_end_{kOriginUnset};  // raised under the echo lock
};

}  // namespace tandrel::recorder::pipeline
