#pragma once

// The handler of a screen-capture stream's outputs: screen buffers become I420 frames, audio and
// microphone buffers interleaved stereo at 48 kHz, each stamped in milliseconds and handed to the sink.
// Frames that are not usable (not wanted, not complete, without picture, of another size) are skipped
// silently; buffers that are wrong fail the capture through its Reporter.

#include "capture/reporter.hpp"
#include "capture/samples.hpp"
#include "capture/stereo_resampler.hpp"
#include "platform/screen_capture_kit.hpp"
#include "records/audio_source.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace tandrel::capture {

namespace sck = ::tandrel::platform::sck;

// One resampler per (source, input rate), created on first use and kept for the stream's life.
class ResamplerTable {
public:
    std::vector<float> process(records::AudioSource source, double rate, SampleFormat format,
                               std::span<const float> samples);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<records::AudioSource, std::uint64_t>, StereoResampler> resamplers_;
};

class Output final : public sck::StreamOutput {
public:
    Output(std::shared_ptr<Reporter> reporter, std::shared_ptr<ResamplerTable> resamplers, std::uint32_t width,
           std::uint32_t height);

    void did_output_sample_buffer(::tandrel::platform::core_media::CMSampleBufferRef buffer,
                                  sck::OutputType type) override;

private:
    void screen(::tandrel::platform::core_media::CMSampleBufferRef buffer);
    void audio(::tandrel::platform::core_media::CMSampleBufferRef buffer, records::AudioSource source);

    std::shared_ptr<Reporter> reporter_;
    std::shared_ptr<ResamplerTable> resamplers_;
    std::uint32_t width_;
    std::uint32_t height_;
};

}  // namespace tandrel::capture
