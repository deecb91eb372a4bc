/*
 * Collects what a capture delivers and turns it into files and a short report. Video is written
 * out frame by frame, while audio stays in memory until finish() closes the video and writes both
 * WAV files. Along the way, runs of frames from the same source are counted for summary(). One
 * mutex guards the files, buffers and counters, so deliveries may come from different threads.
 * finish() belongs after the last delivery.
 */
#include "probe_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tandrel::capture_probe {

ProbeSink::ProbeSink(std::filesystem::path folder) : folder_(std::move(folder)) {}

ProbeSink::~ProbeSink() {
    // Covers a run that ends before finish(). That method clears the pointer, so the file isn't
    // closed twice.
    if (video_) std::fclose(video_);
}

void ProbeSink::video(records::I420Frame frame, std::int64_t pts_ms) {
    std::lock_guard lock(mutex_);
    // The file is opened by the first frame, as the header needs its size. A capture without
    // frames therefore creates no video file. If opening fails, the frame is dropped and the next
    // one tries again.
    if (!video_) {
        video_ = std::fopen((folder_ / "video.y4m").string().c_str(), "wb");
        if (!video_) return;
        width_ = frame.width;
        height_ = frame.height;
        std::fprintf(video_, "YUV4MPEG2 W%u H%u F20:1 Ip A1:1 C420jpeg\n", width_, height_);
    }
    // A Y4M stream has one size for all its frames, so a frame of another size is left out of the
    // file, the counts and the segments alike.
    if (frame.width != width_ || frame.height != height_) return;
    std::fputs("FRAME\n", video_);
    // Whole planes are written without regard to a stride, so they must be tightly packed. At 1280
    // x 720 that is 921,600 bytes of luma and twice 230,400 of chroma.
    std::fwrite(frame.y.data(), 1, frame.y.size(), video_);
    std::fwrite(frame.u.data(), 1, frame.u.size(), video_);
    std::fwrite(frame.v.data(), 1, frame.v.size(), video_);
    if (!first_pts_) first_pts_ = pts_ms;
    const auto marks = platform::sim::read_marks(frame.y, frame.width, frame.height, frame.width);
    const std::optional<std::uint32_t> source = marks ? std::optional(marks->source) : std::nullopt;
    // A new segment begins when the source differs from the previous frame's. Sources 41, 41, 42,
    // 41 give three segments of 2, 1 and 1 frames. Frames without marks count as a source of their
    // own.
    if (segments_.empty() || segments_.back().source != source) segments_.push_back({source, pts_ms - *first_pts_, 0});
    ++segments_.back().frames;
    ++frames_;
}

void ProbeSink::audio(records::AudioSource source, std::int64_t, std::vector<float> samples) {
    std::lock_guard lock(mutex_);
    auto& into = source == records::AudioSource::App ? app_ : mic_;
    // Blocks are joined in order of arrival and their timestamps are ignored, so a gap between
    // blocks isn't filled with silence.
    into.insert(into.end(), samples.begin(), samples.end());
}

void ProbeSink::failed(std::string text) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(text));
}

namespace {

// WAV numbers are little-endian, so the low byte goes first whatever the machine's own order:
// 0x1234 is written as 34 12.
void put16(std::ofstream& out, std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8)); }
void put32(std::ofstream& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

bool write_wav(const std::filesystem::path& path, const std::vector<float>& stereo) {
    std::ofstream out(path, std::ios::binary);
    // The vector holds interleaved samples, not frames, and a sample takes two bytes. One second
    // is 96,000 samples or 192,000 bytes, which makes the RIFF size 192,036.
    const auto data_bytes = static_cast<std::uint32_t>(stereo.size() * 2);
    out.write("RIFF", 4);
    put32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, 2);
    put32(out, 48'000);
    put32(out, 48'000 * 4);
    put16(out, 4);
    put16(out, 16);
    out.write("data", 4);
    put32(out, data_bytes);
    for (const float s : stereo) {
        // NaN and infinities become silence, and louder samples are clamped so that the conversion
        // can't wrap around. 1.0 becomes 32767 and -1.0 becomes -32767.
        const float clamped = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0f))));
    }
    return static_cast<bool>(out);
}

std::string describe_audio(const std::vector<float>& stereo) {
    double sum = 0;
    float peak = 0;
    for (const float s : stereo) {
        sum += static_cast<double>(s) * s;
        peak = std::max(peak, std::fabs(s));
    }
    // An empty recording would divide zero by zero and print NaN, so it is given an rms of 0.
    const double rms = stereo.empty() ? 0 : std::sqrt(sum / static_cast<double>(stereo.size()));
    return fmt::format("{:.2f} s, peak {:.3f}, rms {:.3f}", static_cast<double>(stereo.size()) / 2 / 48'000, peak, rms);
}

}  // namespace

std::optional<std::string> ProbeSink::finish() {
    std::lock_guard lock(mutex_);
    if (video_) {
        std::fclose(video_);
        video_ = nullptr;
    }
    // A source that delivered nothing still gets a valid WAV file, with a 44-byte header and no
    // samples. If app.wav fails, mic.wav isn't attempted.
    if (!write_wav(folder_ / "app.wav", app_)) return fmt::format("could not write {}", (folder_ / "app.wav").string());
    if (!write_wav(folder_ / "mic.wav", mic_)) return fmt::format("could not write {}", (folder_ / "mic.wav").string());
    return std::nullopt;
}

std::string ProbeSink::summary() const {
    std::lock_guard lock(mutex_);
    std::string text = fmt::format("video: {} frames", frames_);
    if (frames_ > 0) text += fmt::format(" of {} x {}", width_, height_);
    text += "\n";
    for (const auto& segment : segments_) {
        text += fmt::format("  from {:.2f} s: {} frames of {}\n", static_cast<double>(segment.from_ms) / 1000.0,
                            segment.frames, segment.source ? fmt::format("window {}", *segment.source) : "an unmarked picture");
    }
    text += fmt::format("call audio: {}\nmicrophone: {}\n", describe_audio(app_), describe_audio(mic_));
    for (const auto& failure : failures_) text += fmt::format("failed: {}\n", failure);
    return text;
}

}  // namespace tandrel::capture_probe
