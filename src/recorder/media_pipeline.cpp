#include "recorder/media_pipeline.hpp"

#include "media/saturating.hpp"
#include "diagnostics/diagnostics.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <thread>

namespace tandrel::recorder::pipeline {
namespace {

namespace sat = media::saturating;
using live_transcript::lines::Speaker;

// For the non-negative floats stored here the order of the bit patterns is the numeric order, so the
// largest pattern is the loudest level.
void raise_to(std::atomic<std::uint32_t>& cell, float level) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(level);
    std::uint32_t current = cell.load(std::memory_order_relaxed);
    while (current < bits && !cell.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
    }
}

float take(std::atomic<std::uint32_t>& cell) {
    return std::bit_cast<float>(cell.exchange(0, std::memory_order_relaxed));
}

// A NaN or an infinity would poison the echo canceller's filters and the encoder for good.
void silence_non_finite(std::vector<float>& samples) {
    for (float& sample : samples) {
        if (!std::isfinite(sample)) sample = 0.0f;
    }
}

// Where a block of interleaved stereo starting at `pts_ms` ends on the canceller's 48 kHz sample line.
std::int64_t end_on_sample_line(std::int64_t pts_ms, const std::vector<float>& stereo) {
    return sat::add(sat::mul(pts_ms, media::echo::EchoCanceller::kSamplesPerMs), static_cast<std::int64_t>(stereo.size() / 2));
}

// Lets an encoder thread finish on its own when nobody will wait for it: the last owner of a pipeline
// may be a capture callback, which must not block on the end of the file.
void reap(runtime::Thread<Result<EncodedFile>> thread) {
    try {
        std::thread([thread = std::move(thread)]() mutable { (void)thread.join(); }).detach();
    } catch (const std::system_error&) {
        // No thread for the reaper: the Thread joins when it goes, which only takes longer.
    }
}

}  // namespace

float MediaPipeline::block_level(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float sample : samples) sum += sample * sample;
    const float level = std::sqrt(sum / static_cast<float>(samples.size()));
    if (!std::isfinite(level)) return 0.0f;
    return std::min(level, 1.0f);
}

Result<MediaPipeline::Created> MediaPipeline::create(const std::filesystem::path& path,
                                                     runtime::WatchSender<records::FileProgress> progress, bool audio_only,
                                                     std::optional<runtime::Sender<records::AudioChunk>> chunks,
                                                     std::shared_ptr<live_transcript::TranscriptFeed> feed,
                                                     PipelineParts parts) {
    auto file = ProgressFile::create(path, std::move(progress), std::move(parts.write_file));
    if (!file) return std::move(file).error();
    auto echo = parts.echo_canceller();
    if (!echo) return std::move(echo).error();

    auto [encoder_tx, encoder_rx] = runtime::unbounded_channel<Message>();
    auto [events_tx, events_rx] = runtime::unbounded_channel<PipelineEvent>();
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto origin = std::make_shared<std::atomic<std::int64_t>>(kOriginUnset);

    auto clock = runtime::current_clock();
    EncoderInputs inputs{
        .messages = std::move(encoder_rx),
        .file = std::move(*file),
        .taps = Taps{.origin = origin, .chunks = std::move(chunks)},
        .events = events_tx,
        .video_in_flight = in_flight,
        .audio_only = audio_only,
        .codecs = std::move(parts.codecs),
    };
    auto thread = runtime::spawn_thread("recording-encoder", clock,
                                        [inputs = std::move(inputs)]() mutable -> Result<EncodedFile> {
                                            return encoder_thread(std::move(inputs));
                                        });
    if (!thread) return std::move(thread).error().context("start the encoder thread");

    auto pipeline = std::make_shared<MediaPipeline>(Private{}, clock, std::move(encoder_tx), std::move(events_tx),
                                                    std::move(in_flight), std::move(*thread), std::move(feed),
                                                    std::move(origin), std::move(*echo), audio_only,
                                                    std::move(parts.on_forward));
    return Created{std::move(pipeline), std::move(events_rx)};
}

MediaPipeline::MediaPipeline(Private, std::shared_ptr<runtime::Clock> clock, runtime::Sender<Message> encoder,
                             runtime::Sender<PipelineEvent> events, std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                             runtime::Thread<Result<EncodedFile>> thread,
                             std::shared_ptr<live_transcript::TranscriptFeed> feed, Origin origin,
                             media::echo::EchoCanceller echo, bool audio_only, ForwardObserver on_forward)
    : clock_(std::move(clock)),
      encoder_(std::move(encoder)),
      events_(std::move(events)),
      in_flight_(std::move(in_flight)),
      thread_(std::move(thread)),
      timeline_(clock_->now()),
      feed_(std::move(feed)),
      origin_(std::move(origin)),
      echo_(std::move(echo)),
      audio_only_(audio_only),
      on_forward_(std::move(on_forward)) {}

MediaPipeline::~MediaPipeline() {
    // Closing the channel first is what lets the thread end by itself.
    encoder_ = runtime::Sender<Message>();
    std::optional<runtime::Thread<Result<EncodedFile>>> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    if (thread) reap(std::move(*thread));
}

bool MediaPipeline::wants_video() { return !audio_only_; }

void MediaPipeline::audio(records::AudioSource source, std::int64_t pts_ms, std::vector<float> samples) {
    // Capture callbacks must not see an exception; a block that cannot be handled (out of memory) is lost.
    try {
        accept_audio(source, pts_ms, std::move(samples));
    } catch (const std::exception& error) {
        diagnostics::write(fmt::format("recording pipeline: dropped an audio block: {}", error.what()));
    }
}

void MediaPipeline::accept_audio(records::AudioSource source, std::int64_t pts_ms, std::vector<float> samples) {
    raise_to(source == records::AudioSource::App ? system_level_ : microphone_level_, block_level(samples));
    silence_non_finite(samples);

    PauseTimeline::Placement placement;
    {
        std::lock_guard lock(pause_mutex_);
        placement = timeline_.place(pts_ms);
    }
    if (placement.drop) return;

    std::lock_guard lock(echo_mutex_);
    const std::int64_t shifted = sat::sub(pts_ms, placement.shift);
    if (source == records::AudioSource::Mic) {
        echo_.capture(shifted, samples);
        forward_ready_microphone();
        if (!held_call_.empty() && !microphone_line_waits()) forward_held_call();
    } else {
        // The microphone this far-end block lets go reaches the mixer first: after a silent far end the
        // canceller holds more than the mixer waits for, and the far end arriving first would have the
        // mixer give up on the microphone and cut what the canceller held.
        echo_.render(shifted, samples);
        forward_ready_microphone();
        // The same holds where the microphone begins (the recording's start, or after it stopped): the
        // canceller keeps its first frames until the far end is 110 ms ahead, and the mixer, not knowing a
        // microphone is coming, would mix the call alone over that time. The call's blocks wait until the
        // microphone's first frame is out, never longer than the canceller would hold it.
        held_call_.push_back(message::Audio{.source = records::AudioSource::App, .pts = shifted, .samples = std::move(samples)});
        if (!microphone_line_waits()) forward_held_call();
    }
}

bool MediaPipeline::microphone_line_waits() const {
    using media::echo::EchoCanceller;
    if (echo_.near_waiting() == 0) return false;
    const std::int64_t held_from = echo_.near_position();
    if (microphone_end_ && held_from <= sat::add(*microphone_end_, EchoCanceller::kJitter)) return false;
    const std::int64_t call_end = end_on_sample_line(held_call_.back().pts, held_call_.back().samples);
    return call_end <= sat::add(held_from, static_cast<std::int64_t>(EchoCanceller::kNearBacklog));
}

void MediaPipeline::forward_held_call() {
    for (auto& block : held_call_) forward(block.source, block.pts, std::move(block.samples));
    held_call_.clear();
}

void MediaPipeline::forward_ready_microphone() {
    for (auto& frame : echo_.ready()) {
        microphone_end_ = end_on_sample_line(frame.pts_ms, frame.samples);
        forward(records::AudioSource::Mic, frame.pts_ms, std::move(frame.samples));
    }
}

void MediaPipeline::forward(records::AudioSource source, std::int64_t pts, std::vector<float> samples) {
    const std::int64_t origin = origin_->load(std::memory_order_acquire);
    if (feed_ && origin != kOriginUnset && pts >= origin) feed_->push(source, pts - origin, samples);
    if (origin != kOriginUnset && pts >= origin) {
        // Interleaved stereo at 48 kHz: 96 samples a millisecond.
        const std::int64_t end = sat::add(pts - origin, static_cast<std::int64_t>(samples.size() / 96));
        if (end > transcript_end_.load(std::memory_order_relaxed)) transcript_end_.store(end, std::memory_order_release);
    }
    if (on_forward_) on_forward_(source, pts, samples);
    // A finished or failed encoder thread has no receiver left: the block is dropped.
    (void)encoder_.send(message::Audio{.source = source, .pts = pts, .samples = std::move(samples)});
}

void MediaPipeline::video(records::I420Frame frame, std::int64_t pts_ms) {
    try {
        accept_video(std::move(frame), pts_ms);
    } catch (const std::exception& error) {
        diagnostics::write(fmt::format("recording pipeline: dropped a video frame: {}", error.what()));
    }
}

void MediaPipeline::accept_video(records::I420Frame frame, std::int64_t pts_ms) {
    if (audio_only_) return;
    PauseTimeline::Placement placement;
    {
        std::lock_guard lock(pause_mutex_);
        placement = timeline_.place(pts_ms);
    }
    if (placement.drop) return;

    if (in_flight_->fetch_add(1) >= kMaxVideoInFlight) {
        in_flight_->fetch_sub(1);
        dropped_video_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A failed send leaves the count raised: the thread is gone and nothing will wait in its channel.
    (void)encoder_.send(message::Video{.frame = std::move(frame), .pts = sat::sub(pts_ms, placement.shift)});
}

void MediaPipeline::failed(std::string text) { (void)events_.send(event::Failed{std::move(text)}); }

std::optional<std::int64_t> MediaPipeline::transcript_time() const {
    const std::int64_t end = transcript_end_.load(std::memory_order_acquire);
    if (end == kOriginUnset) return std::nullopt;
    return end;
}

bool MediaPipeline::pause() {
    {
        std::lock_guard lock(pause_mutex_);
        if (!timeline_.start_pause(clock_->now())) return false;
    }
    if (feed_) {
        feed_->lane(Speaker::Me).commit();
        feed_->lane(Speaker::Them).commit();
    }
    return true;
}

bool MediaPipeline::resume() {
    std::lock_guard lock(pause_mutex_);
    return timeline_.resume(clock_->now());
}

runtime::Duration MediaPipeline::elapsed() {
    std::lock_guard lock(pause_mutex_);
    return timeline_.elapsed(clock_->now());
}

bool MediaPipeline::paused() {
    std::lock_guard lock(pause_mutex_);
    return timeline_.paused();
}

MediaPipeline::Levels MediaPipeline::take_levels() {
    const float system = take(system_level_);
    const float microphone = take(microphone_level_);
    return {system, microphone};
}

Result<void> MediaPipeline::finish() {
    const runtime::UtcTime stopped_at = clock_->utc_now();
    {
        std::lock_guard lock(echo_mutex_);
        echo_.drain();
        forward_ready_microphone();
        forward_held_call();
    }
    if (feed_) {
        feed_->lane(Speaker::Me).close();
        feed_->lane(Speaker::Them).close();
    }

    std::optional<runtime::Thread<Result<EncodedFile>>> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    if (!thread) return fail("the pipeline is already finished");
    (void)encoder_.send(message::End{});
    auto ended = thread->join();
    if (!ended) return fail("the encoder thread panicked");
    if (!*ended) return std::move(*ended).error();
    ended->value().file.finish(stopped_at);
    if (ended->value().failure) return std::move(*ended->value().failure);
    return ok();
}

}  // namespace tandrel::recorder::pipeline
