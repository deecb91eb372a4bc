/*
 * Turns the queued pictures and sound of one recording into a WebM file on the calling thread. The
 * first picture, or the first sound in an audio-only recording, opens the file, creates the
 * encoders and sets the origin of the track times. Pictures then go through VP8, and sound through
 * the mixer and Opus, to one writer; sound packets also feed a live chunker when there is a tap
 * for it. After a failure the loop goes on emptying the queue without encoding, and the end hands
 * back the opened file with the first error, if any.
 */
#include "recorder/encoder_thread.hpp"

#include "media/audio_chunker.hpp"
#include "media/mixer.hpp"
#include "media/saturating.hpp"
#include "webm/writer.hpp"

#include <algorithm>
#include <chrono>

namespace tandrel::recorder::pipeline {
namespace {

namespace sat = media::saturating;
using records::EncodedPacket;
using Writer = webm::writer::WebmWriter<ProgressFile>;

constexpr std::uint32_t kSampleRate = 48'000;
constexpr int kChannels = 2;
// 960 frames at 48,000 a second make mixer blocks of 20 ms. The Opus frame length must be the
// same, which is checked before encoding.
constexpr std::uint32_t kMixFrames = 960;
// Track times are in milliseconds: a key frame is forced after 10 s without one, and a still
// picture is repeated after 1 s.
constexpr std::int64_t kKeyFrameEvery = 10'000;
constexpr std::int64_t kKeepAliveEvery = 1'000;
constexpr auto kReceiveTimeout = std::chrono::milliseconds(250);

struct AudioLane {
    media::mixer::AudioMixer mixer;
    media::opus_enc::OpusEncoder opus;
};

struct VideoLane {
    media::vp8::Vp8Encoder vp8;
    std::optional<records::I420Frame> latest;
    // One before the first valid time, so that the first picture can be placed at 0.
    std::int64_t last_timestamp = -1;
    std::optional<std::int64_t> last_key_frame;
};

struct Open {
    Writer writer;
    // The same file as the writer's sink, for finishing it without the writer after a failed write.
    ProgressFile file;
    AudioLane audio;
    std::optional<VideoLane> video;
    std::optional<media::live_audio::AudioChunker> chunker;
    // Capture time of the item that opened the file; it is subtracted from capture times to get
    // track times.
    std::int64_t origin = 0;
};

class Encoder {
public:
    explicit Encoder(EncoderInputs inputs) : in_(std::move(inputs)) {}

    Result<EncodedFile> run() {
        for (;;) {
            auto next = in_.messages.recv_for(kReceiveTimeout);
            // Nothing arrived within 250 ms. A closed queue counts as the end, so a sender that
            // goes away without an End message still gets its file finished.
            if (!next) {
                if (in_.messages.is_closed()) return end();
                continue;
            }
            // Lowered as soon as the frame leaves the queue, before the failure check, so frames
            // dropped after a failure are counted out too.
            if (std::holds_alternative<message::Video>(*next)) in_.video_in_flight->fetch_sub(1);
            if (std::holds_alternative<message::End>(*next)) return end();
            if (failed_) continue;

            Result<void> handled = std::visit(
                [&](auto& m) -> Result<void> {
                    using M = std::decay_t<decltype(m)>;
                    if constexpr (std::is_same_v<M, message::Video>) {
                        return video(std::move(m.frame), m.pts);
                    } else if constexpr (std::is_same_v<M, message::Audio>) {
                        return audio(m.source, m.pts, std::move(m.samples));
                    } else {
                        return ok();
                    }
                },
                *next);
            // Runs after sound as well as pictures, because sound moves media time forward while
            // the screen is still.
            if (handled) handled = keep_alive();
            if (!handled) fail_with(std::move(handled).error());
        }
    }

private:
    void fail_with(Error error) {
        failed_ = true;
        (void)in_.events.send(event::Failed{fmt::format("recording pipeline: {}", error.message)});
        // Moved last, since the event above still reads the message. Later messages are skipped
        // once the failed flag is set, so this first error is the one kept.
        failure_ = std::move(error);
    }

    Result<ProgressFile> take_file() {
        // The output can be taken once; a second attempt to open gets an error instead of an empty
        // file handle.
        if (!in_.file) return fail("pipeline output is already used");
        ProgressFile file = std::move(*in_.file);
        in_.file.reset();
        return file;
    }

    Result<AudioLane> audio_lane() {
        auto opus = in_.codecs.opus();
        if (!opus) return std::move(opus).error();
        return AudioLane{media::mixer::AudioMixer(kSampleRate, kChannels, kMixFrames), std::move(*opus)};
    }

    webm::writer::AudioTrackInfo track_info(const AudioLane& lane) const {
        return {.sample_rate = kSampleRate, .pre_skip = lane.opus.pre_skip(), .channels = kChannels};
    }

    std::optional<media::live_audio::AudioChunker> chunker(const AudioLane& lane) const {
        if (!in_.taps.chunks) return std::nullopt;
        return media::live_audio::AudioChunker(*in_.taps.chunks, track_info(lane));
    }

    // A release store: a thread that loads the origin with acquire and sees this value also sees
    // what was written before it.
    void set_origin(std::int64_t origin) { in_.taps.origin->store(origin, std::memory_order_release); }

    Result<void> open_video(const records::I420Frame& frame, std::int64_t pts) {
        auto file = take_file();
        if (!file) return std::move(file).error();
        auto lane = audio_lane();
        if (!lane) return std::move(lane).error();
        set_origin(pts);
        // Shared before the original moves into the writer; afterwards there would be nothing left
        // to share from.
        ProgressFile kept = file->share();
        auto writer = Writer::create(std::move(*file), frame.width, frame.height, track_info(*lane));
        if (!writer) return std::move(writer).error();
        auto vp8 = in_.codecs.vp8(frame.width, frame.height);
        if (!vp8) return std::move(vp8).error();
        auto chunks = chunker(*lane);
        // Filled in last, when writer and encoders all exist, so a failed step above never leaves
        // a half-built recording behind.
        open_.emplace(Open{std::move(*writer), std::move(kept), std::move(*lane), VideoLane{std::move(*vp8), std::nullopt, -1, std::nullopt},
                           std::move(chunks), pts});
        return ok();
    }

    Result<void> open_audio(std::int64_t pts) {
        auto file = take_file();
        if (!file) return std::move(file).error();
        auto lane = audio_lane();
        if (!lane) return std::move(lane).error();
        set_origin(pts);
        ProgressFile kept = file->share();
        auto writer = Writer::start(std::move(*file), webm::writer::audio_entry(track_info(*lane)), false);
        if (!writer) return std::move(writer).error();
        auto chunks = chunker(*lane);
        open_.emplace(Open{std::move(*writer), std::move(kept), std::move(*lane), std::nullopt, std::move(chunks), pts});
        return ok();
    }

    Result<void> video(records::I420Frame frame, std::int64_t pts) {
        if (in_.audio_only) return ok();
        bool opened_now = false;
        if (!open_) {
            if (auto opened = open_video(frame, pts); !opened) return opened;
            opened_now = true;
        }
        newest_ = std::max(newest_, pts);
        if (!open_->video) return fail("pipeline has no video lane");
        VideoLane& lane = *open_->video;
        // Track times must rise strictly. With origin 5000, a frame at 5033 gets 33, and a second
        // one at 5033 gets 34. A frame that arrives late, after a repeated picture took 1000, gets
        // 1001.
        const std::int64_t t = std::max(sat::sub(pts, open_->origin), sat::add(lane.last_timestamp, 1));
        const std::uint32_t width = frame.width;
        const std::uint32_t height = frame.height;
        lane.latest = std::move(frame);
        if (auto encoded = encode_latest(t); !encoded) return encoded;
        // Sent after the first picture is encoded and drained, so a recording that fails to open
        // reports Failed and no Started.
        if (opened_now) (void)in_.events.send(event::Started{width, height});
        return ok();
    }

    Result<void> encode_latest(std::int64_t t) {
        VideoLane& lane = *open_->video;
        // Forced for the first picture, then once 10 s have passed since the encode call that last
        // returned a key frame. A key frame the encoder chooses by itself also restarts that
        // interval.
        const bool force = !lane.last_key_frame || sat::sub(t, *lane.last_key_frame) >= kKeyFrameEvery;
        auto packets = lane.vp8.encode(*lane.latest, t, force ? media::vp8::force_key_frame : 0);
        if (!packets) return std::move(packets).error();
        lane.last_timestamp = t;
        for (auto& packet : *packets) {
            if (packet.key_frame) lane.last_key_frame = t;
            open_->writer.push_video(std::move(packet));
            // Drained packet by packet, so a write error stops the recording at the packet where
            // it shows up.
            if (auto drained = open_->writer.drain(false); !drained) return drained;
        }
        return ok();
    }

    Result<void> audio(records::AudioSource source, std::int64_t pts, std::vector<float> samples) {
        bool opened_now = false;
        if (!open_) {
            // In a recording with video, sound that comes before the first picture is dropped, so
            // the picture sets the origin.
            if (!in_.audio_only) return ok();
            if (auto opened = open_audio(pts); !opened) return opened;
            opened_now = true;
        }
        newest_ = std::max(newest_, pts);
        AudioLane& lane = open_->audio;
        lane.mixer.push(source, sat::sub(pts, open_->origin), samples);
        while (auto block = lane.mixer.pull()) {
            // Sound captured before the origin has a negative time and is left out: with origin
            // 5000, a block from 4980 would be at -20.
            if (block->time_ms < 0) continue;
            if (block->samples.size() != lane.opus.frame_length()) {
                return fail("opus frame must hold {} samples, got {}", lane.opus.frame_length(), block->samples.size());
            }
            auto bytes = lane.opus.encode(block->samples);
            if (!bytes) return std::move(bytes).error().context("encode an opus frame");
            records::EncodedPacket packet{.data = std::move(*bytes), .timestamp = block->time_ms, .key_frame = true};
            if (open_->chunker) {
                // The chunker gets the packet first, because the writer takes its data by move
                // below.
                if (auto pushed = open_->chunker->push(packet); !pushed) return pushed;
            }
            open_->writer.push_audio(std::move(packet));
            if (auto drained = open_->writer.drain(false); !drained) return drained;
        }
        if (opened_now) (void)in_.events.send(event::Started{0, 0});
        return ok();
    }

    // A still screen sends no frames; the video track still gets one every second of media time.
    Result<void> keep_alive() {
        if (!open_ || !open_->video || !open_->video->latest) return ok();
        VideoLane& lane = *open_->video;
        const std::int64_t media_time = sat::sub(newest_, open_->origin);
        // Each round advances the last timestamp, which ends the loop. With the last picture at 33
        // and media time at 2100, the picture is repeated at 1033 and 2033; 3033 would lie ahead
        // of the media.
        while (sat::add(lane.last_timestamp, kKeepAliveEvery) <= media_time) {
            if (auto encoded = encode_latest(lane.last_timestamp + kKeepAliveEvery); !encoded) return encoded;
        }
        return ok();
    }

    // The end sequence: the encoder's last packets and everything the writer still holds. A failure here
    // comes back with the file, as one during recording does: the file keeps what reached the disk (it may
    // end in a torn block, which every reader takes as the end) and is still finished, with its true size,
    // and uploaded, while the session, which reads no events by now, learns from the result that the
    // recording was cut short.
    Result<EncodedFile> end() {
        if (!open_) return fail("the capture produced nothing to record");
        Open& out = *open_;
        // On a file already marked broken, the final packets and the writer's finish are skipped;
        // the chunker below still gives out what it holds.
        if (!out.file.broken()) {
            if (auto completed = complete(out); !completed && !failure_) failure_ = std::move(completed).error();
        }
        if (out.chunker) {
            if (auto emitted = out.chunker->emit(true); !emitted && !failure_) failure_ = std::move(emitted).error();
        }
        // The shared handle is moved out before the reset destroys the writer and its own handle.
        EncodedFile ended{std::move(out.file), std::move(failure_)};
        open_.reset();
        return ended;
    }

    Result<void> complete(Open& out) {
        if (out.video) {
            // The encoder may still hold packets, and these must reach the writer before finish,
            // which consumes it.
            auto flushed = out.video->vp8.flush();
            if (!flushed) return std::move(flushed).error();
            for (auto& packet : *flushed) {
                out.writer.push_video(std::move(packet));
                if (auto drained = out.writer.drain(false); !drained) return drained;
            }
        }
        auto finished = std::move(out.writer).finish();
        if (!finished) return std::move(finished).error();
        return ok();
    }

    EncoderInputs in_;
    std::optional<Open> open_;
    // Lowest possible value, so the first capture time replaces it, even a negative one.
    std::int64_t newest_ = sat::kMin;
    bool failed_ = false;
    std::optional<Error> failure_;
};

}  // namespace

Codecs Codecs::recording() {
    // Functions that create encoders, not encoders themselves: they are called when the file is
    // opened, because the VP8 size is known only from the first picture. An audio-only recording
    // never calls the VP8 one.
    return Codecs{
        .opus = [] { return media::opus_enc::OpusEncoder::create(kSampleRate, kChannels, 96'000); },
        .vp8 = [](std::uint32_t width, std::uint32_t height) {
            return media::vp8::Vp8Encoder::create(width, height, 20, 1'500, 200);
        },
    };
}

Result<EncodedFile> encoder_thread(EncoderInputs inputs) { return Encoder(std::move(inputs)).run(); }

}  // namespace tandrel::recorder::pipeline
