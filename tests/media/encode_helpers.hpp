/*
 * Builds synthetic sound and pictures, encodes them with the real Opus and VP8 encoders and muxes
 * the packets into complete WebM files held in memory. PCM is interleaved stereo at 48 kHz
 * throughout, and timestamps are in milliseconds. The file builders encode all audio first, then
 * push packets one by one and drain the writer after each push, finishing it last. Failures are
 * reported through EXPECT, which does not stop the caller, so the helpers are only usable inside a
 * running test.
 */
#pragma once

// Small producers of real encoded streams for the tests that let ffmpeg and mkvinfo judge our output.

#include "media/nv12.hpp"
#include "media/opus_encoder.hpp"
#include "media/vp8_encoder.hpp"
#include "webm/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tandrel::testing {

using webm::writer::Bytes;

// Stereo sine; the right channel a quarter period behind so swapped channels would show.
inline std::vector<float> tone(std::size_t frames, double hz, float amplitude) {
    // Two floats per frame: left at even indices, right at odd ones.
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48'000.0;
        out[2 * i] = amplitude * static_cast<float>(std::sin(phase));
        out[2 * i + 1] = amplitude * static_cast<float>(std::cos(phase));
    }
    return out;
}

// A moving gradient with a sharp-edged box: enough detail and motion to make the encoder work.
inline records::I420Frame pattern_frame(std::uint32_t w, std::uint32_t h, int index) {
    records::I420Frame f;
    f.width = w;
    f.height = h;
    // Chroma sizes round up, so odd pictures keep their last column and row: 5x3 gives planes of
    // 3x2.
    const std::uint32_t cw = w - w / 2, ch = h - h / 2;
    // Widening before the multiplication keeps the product out of 32-bit arithmetic.
    f.y.resize(std::size_t{w} * h);
    f.u.resize(std::size_t{cw} * ch);
    f.v.resize(f.u.size());
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t c = 0; c < w; ++c) {
            // The box is a quarter of the width and wraps around the edge, moving 4 pixels to the
            // left per frame. At 160x120, frame 0 has it in columns 0 to 39 and frame 1 in 156 to
            // 159 and 0 to 35, always in rows 41 to 59.
            const bool in_box = (c + 4 * index) % w < w / 4 && r > h / 3 && r < h / 2;
            // The gradient stays within 16 to 215, so the box at 235 is brighter than everything
            // around it.
            f.y[std::size_t{r} * w + c] = in_box ? 235 : static_cast<std::uint8_t>(16 + (r + c + 3 * index) % 200);
        }
    for (std::uint32_t r = 0; r < ch; ++r)
        for (std::uint32_t c = 0; c < cw; ++c) {
            f.u[std::size_t{r} * cw + c] = static_cast<std::uint8_t>(64 + (2 * c + index) % 128);
            f.v[std::size_t{r} * cw + c] = static_cast<std::uint8_t>(64 + (2 * r) % 128);
        }
    return f;
}

// Rate and channel count are fixed here, so the encoder passed in must be a 48 kHz stereo one;
// only the pre-skip is read from it.
inline webm::writer::AudioTrackInfo track_of(const media::opus_enc::OpusEncoder& opus) {
    return {.sample_rate = 48'000, .pre_skip = opus.pre_skip(), .channels = 2};
}

// 20 ms Opus frames at 0, 20, 40, ... ms.
inline std::vector<records::EncodedPacket> encode_opus(media::opus_enc::OpusEncoder& opus, const std::vector<float>& pcm,
                                                     std::int64_t first_ms = 0) {
    std::vector<records::EncodedPacket> packets;
    // The frame length counts the samples of both channels, the same unit as pcm.size(). A rest
    // shorter than one frame is not encoded.
    const std::size_t frame = opus.frame_length();
    for (std::size_t at = 0; at + frame <= pcm.size(); at += frame) {
        auto packet = opus.encode(std::span<const float>(pcm).subspan(at, frame));
        EXPECT_TRUE(packet) << packet.error().message;
        // EXPECT lets the loop go on, so it must end here before the empty result is dereferenced.
        if (!packet) break;
        // The time comes from the frame's index: with 1,920 samples per frame, at = 3,840 is index
        // 2 and gives first_ms + 40.
        packets.push_back({std::move(*packet), first_ms + static_cast<std::int64_t>(at / frame) * 20, true});
    }
    return packets;
}

inline Bytes audio_only_file(const std::vector<float>& pcm) {
    auto opus = *media::opus_enc::OpusEncoder::create(48'000, 2, 96'000);
    auto writer = webm::writer::WebmWriter<Bytes>::audio_only({}, track_of(opus));
    for (auto& p : encode_opus(opus, pcm)) {
        writer.push_audio(std::move(p));
        EXPECT_TRUE(writer.drain(false));
    }
    return *std::move(writer).finish();
}

// Video frames every 1000/fps ms and the audio, pushed in time order the way a recording feeds them.
inline Bytes video_file(const std::vector<records::I420Frame>& frames, std::uint32_t fps,
                        const std::vector<float>& pcm) {
    // There must be at least one frame, and all must share the first one's size, which the encoder
    // is created with.
    const auto w = frames.front().width, h = frames.front().height;
    auto opus = *media::opus_enc::OpusEncoder::create(48'000, 2, 96'000);
    auto vp8 = media::vp8::Vp8Encoder::create(w, h, fps, 1'500, 200);
    EXPECT_TRUE(vp8) << vp8.error().message;
    auto writer = *webm::writer::WebmWriter<Bytes>::create({}, w, h, track_of(opus));
    auto audio = encode_opus(opus, pcm);
    std::size_t next_audio = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Multiplying before dividing keeps rounding from adding up: 30 fps gives 0, 33, 66, 100
        // ms.
        const auto t = static_cast<std::int64_t>(i * 1000 / fps);
        // Audio due at or before the frame goes first, so a tie puts audio ahead of video. At 20
        // fps the packets of 20 and 40 ms precede the frame of 50 ms.
        while (next_audio < audio.size() && audio[next_audio].timestamp <= t) {
            writer.push_audio(std::move(audio[next_audio++]));
            EXPECT_TRUE(writer.drain(false));
        }
        auto packets = vp8->encode(frames[i], t, i == 0 ? media::vp8::force_key_frame : 0);
        EXPECT_TRUE(packets) << packets.error().message;
        for (auto& p : *packets) {
            writer.push_video(std::move(p));
            EXPECT_TRUE(writer.drain(false));
        }
    }
    auto flushed = vp8->flush();
    EXPECT_TRUE(flushed);
    for (auto& p : *flushed) {
        writer.push_video(std::move(p));
        EXPECT_TRUE(writer.drain(false));
    }
    // Sound that outlasts the pictures is appended after the last video packet.
    while (next_audio < audio.size()) {
        writer.push_audio(std::move(audio[next_audio++]));
        EXPECT_TRUE(writer.drain(false));
    }
    return *std::move(writer).finish();
}

}  // namespace tandrel::testing
