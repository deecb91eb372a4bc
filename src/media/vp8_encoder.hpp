#pragma once

// A thin owner of one libvpx VP8 encoder tuned for live capture: one pass, no lag, constant bit rate,
// real-time deadline. Frames are handed over without copying their planes.

#include "common/result.hpp"
#include "media/nv12.hpp"
#include "records/encoded_packet.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace tandrel::media::vp8 {

using records::I420Frame;

// The flag that asks for a key frame (VPX_EFLAG_FORCE_KF).
inline constexpr long force_key_frame = 1;

class Vp8Encoder {
public:
    static Result<Vp8Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t frames_per_second,
                                     std::uint32_t target_kbps, std::uint32_t max_key_frame_distance);

    Vp8Encoder(Vp8Encoder&&) noexcept;
    Vp8Encoder& operator=(Vp8Encoder&&) noexcept;
    ~Vp8Encoder();

    // The packets libvpx returns for this frame (possibly none), in order. `flags` is 0 or force_key_frame.
    Result<std::vector<records::EncodedPacket>> encode(const records::I420Frame& frame, std::int64_t timestamp_ms, long flags);
    // Every packet libvpx has ready.
    std::vector<records::EncodedPacket> drain();
    // At the end of a recording: whatever libvpx still holds.
    Result<std::vector<records::EncodedPacket>> flush();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t frame_duration_ms() const { return frame_duration_; }

private:
    struct Context;
    Vp8Encoder(std::unique_ptr<Context> context, std::uint32_t width, std::uint32_t height, std::uint32_t duration);

    std::unique_ptr<Context> context_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t frame_duration_ = 1;
};

}  // namespace tandrel::media::vp8
