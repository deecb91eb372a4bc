#pragma once

// What every capture path feeds: stereo f32 audio at 48 kHz and I420 frames, all stamped in
// milliseconds on one clock. The recording's media pipeline is the implementation.

#include "records/audio_source.hpp"
#include "records/i420_frame.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::records {

// Every operation may be called from any capture thread, also concurrently.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;

    // Whether frames are wanted at all; asked before a frame is converted.
    virtual bool wants_video() = 0;
    virtual void video(I420Frame frame, std::int64_t pts_ms) = 0;
    // Interleaved stereo (left, right) at 48,000 Hz; pts is the block's first sample.
    virtual void audio(AudioSource source, std::int64_t pts_ms, std::vector<float> samples) = 0;
    // Capture has failed; only a capture's Reporter calls this, at most once.
    virtual void failed(std::string text) = 0;
};

}  // namespace tandrel::records
