/*
 * Turns I420 frames into VP8 packets through one libvpx codec context. create() validates the
 * sizes, configures and initialises the codec, and builds the object last, so a newly created
 * encoder holds a working context. encode() submits one frame and flush() submits the end of the
 * stream; both then collect the output through drain(), which copies it out of libvpx. The context
 * moves with the encoder, so encode(), drain() and flush() must not be called on a moved-from one,
 * whose context pointer is null.
 */
#include "media/vp8_encoder.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

namespace tandrel::media::vp8 {

// vpx_codec_destroy may run only on a codec whose initialisation succeeded, so the flag stays
// false until create() has seen that. An early error return can then drop the context without
// touching libvpx.
struct Vp8Encoder::Context {
    vpx_codec_ctx_t codec{};
    bool initialised = false;

    ~Context() {
        if (initialised) vpx_codec_destroy(&codec);
    }
};

namespace {

Failure libvpx_failure(std::string_view operation, vpx_codec_err_t code) {
    return fail("libvpx {} failed with code {}", operation, static_cast<int>(code));
}

}  // namespace

Vp8Encoder::Vp8Encoder(std::unique_ptr<Context> context, std::uint32_t width, std::uint32_t height,
                       std::uint32_t duration)
    : context_(std::move(context)), width_(width), height_(height), frame_duration_(duration) {}

// The moves and the destructor are defaulted here and not in the header because unique_ptr needs
// the complete Context type to delete it.
Vp8Encoder::Vp8Encoder(Vp8Encoder&&) noexcept = default;
Vp8Encoder& Vp8Encoder::operator=(Vp8Encoder&&) noexcept = default;
Vp8Encoder::~Vp8Encoder() = default;

Result<Vp8Encoder> Vp8Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t frames_per_second,
                                      std::uint32_t target_kbps, std::uint32_t max_key_frame_distance) {
    if (width == 0 || height == 0 || frames_per_second == 0) {
        return fail("vp8 encoder needs a non-empty frame size and a frame rate");
    }
    vpx_codec_iface_t* iface = vpx_codec_vp8_cx();
    if (iface == nullptr) return fail("libvpx has no VP8 encoder");

    vpx_codec_enc_cfg_t config{};
    // This has to come before the settings below: it fills the whole structure, and anything set
    // earlier would be overwritten.
    if (const auto got = vpx_codec_enc_config_default(iface, &config, 0); got != VPX_CODEC_OK) {
        return libvpx_failure("default config", got);
    }
    config.g_threads = 2;
    config.g_w = width;
    config.g_h = height;
    config.g_timebase = {1, 1000};  // timestamps in milliseconds
    config.g_pass = VPX_RC_ONE_PASS;
    // With no lag libvpx keeps no frames back for look-ahead, which would delay packets during
    // live capture.
    config.g_lag_in_frames = 0;
    config.rc_end_usage = VPX_CBR;
    config.rc_target_bitrate = target_kbps;
    config.kf_mode = VPX_KF_AUTO;
    config.kf_max_dist = max_key_frame_distance;

    auto context = std::make_unique<Context>();
    if (const auto init = vpx_codec_enc_init(&context->codec, iface, &config, 0); init != VPX_CODEC_OK) {
        return libvpx_failure("encoder init", init);
    }
    context->initialised = true;

    // Codec controls need an initialised codec, hence the place after init. Higher values trade
    // picture quality for encoding speed.
    if (const auto set = vpx_codec_control(&context->codec, VP8E_SET_CPUUSED, 8); set != VPX_CODEC_OK) {
        return libvpx_failure("set cpuused", set);  // the context is destroyed on the way out
    }
    // Whole milliseconds, rounded down: 30 frames per second give 33, 60 give 16. Above 1000 the
    // division gives 0, and the lower bound of 1 matters because libvpx rejects a frame with no
    // duration.
    const std::uint32_t duration = std::max<std::uint32_t>(1, 1'000 / frames_per_second);
    return Vp8Encoder(std::move(context), width, height, duration);
}

Result<std::vector<records::EncodedPacket>> Vp8Encoder::encode(const records::I420Frame& frame, std::int64_t timestamp_ms, long flags) {
    if (frame.width != width_ || frame.height != height_) {
        return fail("frame is {}x{}, encoder expects {}x{}", frame.width, frame.height, width_, height_);
    }
    const std::size_t chroma_width = nv12::chroma_extent(width_);
    const std::size_t chroma_size = chroma_width * nv12::chroma_extent(height_);
    // The planes must be packed with no padding between rows, since the strides below are the
    // plain plane widths. Widening to size_t keeps the luma product out of 32-bit arithmetic.
    if (frame.y.size() != std::size_t{width_} * height_ || frame.u.size() != chroma_size ||
        frame.v.size() != chroma_size) {
        return fail("i420 plane sizes do not match the frame size");
    }

    // Laid over the frame's own planes; libvpx only reads them.
    vpx_image_t image{};
    image.fmt = VPX_IMG_FMT_I420;
    image.w = image.d_w = width_;
    image.h = image.d_h = height_;
    image.bit_depth = 8;
    image.x_chroma_shift = 1;
    image.y_chroma_shift = 1;
    // Average bits per pixel: 8 for luma plus 2 for each of the two quarter-size chroma planes.
    image.bps = 12;
    image.planes[VPX_PLANE_Y] = const_cast<unsigned char*>(frame.y.data());
    image.planes[VPX_PLANE_U] = const_cast<unsigned char*>(frame.u.data());
    image.planes[VPX_PLANE_V] = const_cast<unsigned char*>(frame.v.data());
    image.stride[VPX_PLANE_Y] = static_cast<int>(width_);
    image.stride[VPX_PLANE_U] = static_cast<int>(chroma_width);
    image.stride[VPX_PLANE_V] = static_cast<int>(chroma_width);

    // The timestamp and duration are in the timebase set in create(), and libvpx expects
    // timestamps to rise from one frame to the next.
    const auto encoded = vpx_codec_encode(&context_->codec, &image, timestamp_ms, frame_duration_,
                                          static_cast<vpx_enc_frame_flags_t>(flags), VPX_DL_REALTIME);
    if (encoded != VPX_CODEC_OK) return libvpx_failure("encode", encoded);
    return drain();
}

std::vector<records::EncodedPacket> Vp8Encoder::drain() {
    std::vector<records::EncodedPacket> packets;
    // A null iterator starts a new pass over the ready packets, and libvpx advances it on each
    // call. The packet memory stays libvpx's and lasts only until the codec is used again, so the
    // bytes are copied.
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&context_->codec, &iter)) {
        if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
        packets.push_back(records::EncodedPacket{
            .data = std::vector<std::uint8_t>(bytes, bytes + packet->data.frame.sz),
            .timestamp = packet->data.frame.pts,
            .key_frame = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0,
        });
    }
    return packets;
}

Result<std::vector<records::EncodedPacket>> Vp8Encoder::flush() {
    // A null image tells libvpx that no more input follows.
    const auto flushed = vpx_codec_encode(&context_->codec, nullptr, 0, 1, 0, VPX_DL_REALTIME);
    if (flushed != VPX_CODEC_OK) return libvpx_failure("flush", flushed);
    return drain();
}

}  // namespace tandrel::media::vp8
