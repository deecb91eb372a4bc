#pragma once

// Measures how much of the far side's echo the recording's echo cancelling removes from the microphone:
// the microphone's energy before cancelling against its energy after, over the stretches where only the
// echo is there to hear (the far side speaks, the user is silent).
//
// It places every block on the conversation's loop by its time since the microphone's first block, which
// the simulated microphone starts at the loop's first sample.

#include "conversation.hpp"
#include "records/audio_source.hpp"
#include "records/capture_sink.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tandrel::demo {

class EchoMeter {
public:
    explicit EchoMeter(const Conversation& conversation);

    // The microphone as captured (interleaved stereo; the left side is measured).
    void before(std::int64_t pts_ms, std::span<const float> samples);
    // The microphone as it goes to the encoder.
    void after(std::int64_t pts_ms, std::span<const float> samples);

    struct Reading {
        double before_energy = 0;
        double after_energy = 0;
        std::size_t samples = 0;  // measured after cancelling
        // Captured samples that differ from what the microphone was given to hear at their place on the
        // loop: a non-zero count means the blocks were placed wrongly and the figure means nothing.
        std::size_t misplaced = 0;
        // None when nothing was measured; +infinity when the echo vanished entirely.
        std::optional<double> reduction_db() const;
    };
    Reading reading() const;

private:
    bool echo_only(std::int64_t sample) const;
    double measure(std::int64_t pts_ms, std::span<const float> samples, std::size_t* counted) const;

    std::vector<float> microphone_;
    std::vector<bool> echo_only_blocks_;
    mutable std::mutex mutex_;
    std::optional<std::int64_t> first_pts_;
    Reading reading_;
};

// Passes everything to the recording's sink and shows the microphone to the meter on the way.
class MeteredSink final : public records::CaptureSink {
public:
    MeteredSink(std::shared_ptr<records::CaptureSink> inner, std::shared_ptr<EchoMeter> meter)
        : inner_(std::move(inner)), meter_(std::move(meter)) {}

    bool wants_video() override { return inner_->wants_video(); }
    void video(records::I420Frame frame, std::int64_t pts_ms) override { inner_->video(std::move(frame), pts_ms); }
    void audio(records::AudioSource source, std::int64_t pts_ms, std::vector<float> samples) override;
    void failed(std::string text) override { inner_->failed(std::move(text)); }

private:
    std::shared_ptr<records::CaptureSink> inner_;
    std::shared_ptr<EchoMeter> meter_;
};

}  // namespace tandrel::demo
