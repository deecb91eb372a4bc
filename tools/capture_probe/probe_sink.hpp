#pragma once

// The probe's sink: frames go to a Y4M file as they arrive; the two audio sources are kept and written
// as 48 kHz stereo 16-bit WAV files at the end.

#include "platform/sim/painter.hpp"
#include "records/capture_sink.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::capture_probe {

class ProbeSink final : public records::CaptureSink {
public:
    explicit ProbeSink(std::filesystem::path folder);
    ~ProbeSink() override;

    bool wants_video() override { return wants_video_; }
    void video(records::I420Frame frame, std::int64_t pts_ms) override;
    void audio(records::AudioSource source, std::int64_t pts_ms, std::vector<float> samples) override;
    void failed(std::string text) override;

    void set_wants_video(bool wanted) { wants_video_ = wanted; }
    // Writes the WAV files; answers an error text or nothing.
    std::optional<std::string> finish();
    // What was captured, for the person running the probe.
    std::string summary() const;

private:
    struct Segment {
        std::optional<std::uint32_t> source;
        std::int64_t from_ms;
        std::size_t frames;
    };
    std::filesystem::path folder_;
    bool wants_video_ = true;
    mutable std::mutex mutex_;
    std::FILE* video_ = nullptr;
    std::uint32_t width_ = 0, height_ = 0;
    std::size_t frames_ = 0;
    std::optional<std::int64_t> first_pts_;
    std::vector<Segment> segments_;
    std::vector<float> app_, mic_;
    std::vector<std::string> failures_;
};

}  // namespace tandrel::capture_probe
