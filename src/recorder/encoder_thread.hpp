#pragma once

// The body of a recording's "recording-encoder" thread: it alone owns the audio mixer, both encoders, the
// WebM writer and the live-audio chunker. It opens the file with the first usable media, mixes the two
// audio sources, encodes Opus and VP8, writes the growing file and tells the session through the event
// channel when the file has begun or when recording failed.

#include "common/result.hpp"
#include "media/opus_encoder.hpp"
#include "media/vp8_encoder.hpp"
#include "recorder/pipeline_messages.hpp"
#include "recorder/progress_file.hpp"

#include <functional>

namespace tandrel::recorder::pipeline {

// How the thread makes its encoders; the recording's settings unless a test needs otherwise.
struct Codecs {
    std::function<Result<media::opus_enc::OpusEncoder>()> opus;
    std::function<Result<media::vp8::Vp8Encoder>(std::uint32_t width, std::uint32_t height)> vp8;

    // Opus 48 kHz stereo 96 kbit/s; VP8 20 frames per second, 1,500 kbit/s, a key frame at most 200 apart.
    static Codecs recording();
};

struct EncoderInputs {
    runtime::Receiver<Message> messages;
    std::optional<ProgressFile> file;
    Taps taps;
    runtime::Sender<PipelineEvent> events;
    std::shared_ptr<std::atomic<std::uint64_t>> video_in_flight;
    bool audio_only = false;
    Codecs codecs = Codecs::recording();
};

// What the thread hands back once it has ended: the file, finished or cut short, and the first failure
// that cut it short (while recording, or in the end sequence, when nobody reads events any more).
struct EncodedFile {
    ProgressFile file;
    std::optional<Error> failure;
};

// Runs until End (or until every sender is gone); answers the file, or why there is none.
Result<EncodedFile> encoder_thread(EncoderInputs inputs);

}  // namespace tandrel::recorder::pipeline
