/*
 * Turns stream callbacks into calls on the sink, with failures going through the Reporter. The
 * output type picks the path: a screen buffer is checked, locked, converted to I420 and unlocked
 * before the sink sees it, while an audio buffer is decoded entry by entry, interleaved and, if
 * its rate is off, resampled. The resampler table is guarded by a mutex, and its resamplers
 * remember their place, so the buffers of one source have to arrive in order.
 */
#include "capture/stream_output.hpp"

#include "capture/resampling_notice.hpp"
#include "capture/timestamps.hpp"
#include "media/nv12.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdio>
#include <optional>

namespace tandrel::capture {

namespace cm = ::tandrel::platform::core_media;
namespace cv = ::tandrel::platform::core_video;
namespace ca = ::tandrel::platform::core_audio;
namespace ns = ::tandrel::platform::ns;
using records::AudioSource;

std::vector<float> ResamplerTable::process(records::AudioSource source, double rate, SampleFormat format,
                                           std::span<const float> samples) {
    // Held through the processing too, because a resampler changes its position and last frame on
    // each call.
    std::lock_guard lock(mutex_);
    // The rate's bit pattern serves as the key, so rates are matched exactly and the map gets a
    // strict integer order even for a NaN.
    const auto key = std::make_pair(source, std::bit_cast<std::uint64_t>(rate));
    auto it = resamplers_.find(key);
    if (it == resamplers_.end()) {
        diagnostics::write(resampling_notice(source, rate, format));
        it = resamplers_.emplace(key, StereoResampler(rate)).first;
    }
    return it->second.process(samples);
}

std::size_t ResamplerTable::size() const {
    std::lock_guard lock(mutex_);
    return resamplers_.size();
}

Output::Output(std::shared_ptr<Reporter> reporter, std::shared_ptr<ResamplerTable> resamplers, std::uint32_t width,
               std::uint32_t height)
    : reporter_(std::move(reporter)), resamplers_(std::move(resamplers)), width_(width), height_(height) {}

void Output::did_output_sample_buffer(cm::CMSampleBufferRef buffer, sck::OutputType type) {
    try {
        switch (type) {
            case sck::OutputType::screen: screen(buffer); break;
            case sck::OutputType::audio: audio(buffer, records::AudioSource::App); break;
            case sck::OutputType::microphone: audio(buffer, records::AudioSource::Mic); break;
        }
    } catch (...) {
        // An exception from either path ends here and becomes a capture failure instead of
        // unwinding into the stream's thread.
        reporter_->fail("capture callback panicked");
    }
}

namespace {

// The frame status attachment; none when the buffer carries none.
std::optional<std::int64_t> frame_status(cm::CMSampleBufferRef buffer) {
    const auto attachments = cm::CMSampleBufferGetSampleAttachmentsArray(buffer);
    const auto* array = ns::as_array(attachments);
    // No attachment is not an error: the caller drops a frame only when a status is present and is
    // neither complete nor started.
    if (array == nullptr || array->empty()) return std::nullopt;
    const auto* number = ns::as_number(ns::lookup(array->front(), sck::frame_info_status));
    if (number == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(number->value);
}

// Undoes the read-only lock on every path out.
class ReadLock {
public:
    // Expects the buffer to be locked already; the constructor takes no lock itself.
    explicit ReadLock(cv::CVPixelBufferRef buffer) : buffer_(buffer) {}
    ~ReadLock() { cv::CVPixelBufferUnlockBaseAddress(buffer_, cv::lock_read_only); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    cv::CVPixelBufferRef buffer_;
};

SampleFormat sample_format_of(const ca::StreamDescription& description) {
    // The flag is needed because 32 bits per channel alone does not tell I32 from F32.
    const bool is_float = (description.format_flags & ca::format_flag::is_float) != 0;
    if (!is_float && description.bits_per_channel == 16) return SampleFormat::I16;
    if (!is_float && description.bits_per_channel == 32) return SampleFormat::I32;
    return SampleFormat::F32;
}

// Releases the retained block buffer when the scope ends, and does nothing for a null one.
class BlockRelease {
public:
    explicit BlockRelease(cm::CMBlockBufferRef block) : block_(block) {}
    ~BlockRelease() {
        if (block_) cm::CMBlockBufferRelease(block_);
    }
    BlockRelease(const BlockRelease&) = delete;
    BlockRelease& operator=(const BlockRelease&) = delete;

private:
    cm::CMBlockBufferRef block_;
};

}  // namespace

void Output::screen(cm::CMSampleBufferRef buffer) {
    const auto& sink = reporter_->sink();
    // Asked first, so a capture without video spends no work on locking and converting frames.
    if (!sink || !sink->wants_video()) return;
    if (const auto status = frame_status(buffer);
        status && *status != sck::frame_status::complete && *status != sck::frame_status::started) {
        return;
    }
    auto* pixels = cm::CMSampleBufferGetImageBuffer(buffer);
    if (pixels == nullptr) return;
    const auto width = cv::CVPixelBufferGetWidth(pixels);
    const auto height = cv::CVPixelBufferGetHeight(pixels);
    // The conversion below is given width_ and height_, so a frame of another size must not reach
    // it.
    if (width != width_ || height != height_) return;
    if (const auto format = cv::CVPixelBufferGetPixelFormatType(pixels); format != cv::pixel_format::nv12_video_range) {
        reporter_->fail(fmt::format("unexpected pixel format 0x{:x}", format));
        return;
    }
    // The time is read before the lock is taken, so this failure has nothing to undo.
    const auto pts = presentation_ms(cm::CMSampleBufferGetPresentationTimeStamp(buffer));
    if (!pts) {
        reporter_->fail("sample has no presentation time");
        return;
    }
    // The guard is created only after this succeeds; otherwise its destructor would unlock a
    // buffer that was not locked.
    if (const auto status = cv::CVPixelBufferLockBaseAddress(pixels, cv::lock_read_only); status != cv::success) {
        reporter_->fail(fmt::format("pixel buffer lock failed with {}", status));
        return;
    }
    // Two layers tell two failures apart: an empty optional means a plane address was null, and an
    // error inside means the conversion refused the planes.
    std::optional<Result<records::I420Frame>> frame;
    {
        // The inner scope ends the lock as soon as the pixels are converted, so the sink does not
        // run while the buffer is held.
        ReadLock lock(pixels);
        const auto* luma = static_cast<const std::uint8_t*>(cv::CVPixelBufferGetBaseAddressOfPlane(pixels, 0));
        const auto* chroma = static_cast<const std::uint8_t*>(cv::CVPixelBufferGetBaseAddressOfPlane(pixels, 1));
        if (luma == nullptr || chroma == nullptr) {
            // The lock is undone on the way out, before the failure goes to the sink.
        } else {
            const auto luma_row = cv::CVPixelBufferGetBytesPerRowOfPlane(pixels, 0);
            const auto chroma_row = cv::CVPixelBufferGetBytesPerRowOfPlane(pixels, 1);
            // The span covers whole rows including any padding: a stride of 1984 and 1080 rows
            // make 2142720 bytes, even if the picture is only 1920 wide.
            const std::span<const std::uint8_t> luma_plane(luma, luma_row * cv::CVPixelBufferGetHeightOfPlane(pixels, 0));
            const std::span<const std::uint8_t> chroma_plane(chroma,
                                                             chroma_row * cv::CVPixelBufferGetHeightOfPlane(pixels, 1));
            frame = media::nv12::nv12_to_i420(width_, height_, luma_plane, luma_row, chroma_plane, chroma_row);
        }
    }
    if (!frame) {
        reporter_->fail("pixel buffer has no NV12 planes");
        return;
    }
    if (!*frame) {
        reporter_->fail(fmt::format("pixel buffer has short planes: {}", frame->error()));
        return;
    }
    // The first dereference opens the optional, the second the result; the frame is moved out, not
    // copied.
    sink->video(std::move(**frame), *pts);
}

void Output::audio(cm::CMSampleBufferRef buffer, records::AudioSource source) {
    const auto pts = presentation_ms(cm::CMSampleBufferGetPresentationTimeStamp(buffer));
    if (!pts) {
        reporter_->fail("sample has no presentation time");
        return;
    }
    ca::AudioBufferList list{};
    cm::CMBlockBufferRef block = nullptr;
    if (const auto status = cm::CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(buffer, &list, &block);
        status != cm::status::ok) {
        reporter_->fail(fmt::format("audio buffer list failed with {}", status));
        return;
    }
    // Comes after the status check and stays until the function returns, because the entries of
    // the list point into memory this block keeps alive while they are decoded.
    BlockRelease release(block);

    // These stand in when the buffer has no format description; the rate also stays when the
    // description gives zero or less.
    double rate = 48'000.0;
    SampleFormat format = SampleFormat::F32;
    if (const auto* description =
            cm::CMAudioFormatDescriptionGetStreamBasicDescription(cm::CMSampleBufferGetFormatDescription(buffer))) {
        if (description->sample_rate > 0) rate = description->sample_rate;
        format = sample_format_of(*description);
    }

    // Owns the floats that the spans in groups point to, so it has to outlive the interleaving.
    std::vector<std::vector<float>> decoded;
    decoded.reserve(list.number_buffers);
    std::vector<ChannelBuffer> groups;
    groups.reserve(list.number_buffers);
    for (std::uint32_t i = 0; i < list.number_buffers; ++i) {
        const auto& entry = list.buffers[i];
        if (entry.data == nullptr || entry.data_byte_size == 0) {
            // An empty entry still takes its slot, so left and right keep their positions. If one
            // of the first two of several buffers is empty, interleave_stereo returns no frames.
            decoded.emplace_back();
        } else {
            decoded.push_back(decode_samples(
                std::span<const std::byte>(static_cast<const std::byte*>(entry.data), entry.data_byte_size), format));
        }
        groups.push_back(ChannelBuffer{decoded.back(), entry.number_channels});
    }
    auto samples = interleave_stereo(groups);
    // Audio close enough to 48 kHz bypasses the table, so no resampler is created for it.
    if (needs_resampling(rate)) samples = resamplers_->process(source, rate, format, samples);
    // Also reached when a resampler needs the next buffer before it can give output: a first
    // buffer of a single frame yields nothing.
    if (samples.empty()) return;
    if (const auto& sink = reporter_->sink()) sink->audio(source, *pts, std::move(samples));
}

}  // namespace tandrel::capture
