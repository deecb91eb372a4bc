#include "capture/samples.hpp"
#include "capture/stereo_resampler.hpp"
#include "media/nv12.hpp"
#include "media/opus_encoder.hpp"
#include "media/vp8_encoder.hpp"
#include "webm/writer.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

namespace {

using namespace tandrel;

// One 1080p screen frame as capture delivers it: NV12 with rows padded to 2,048 bytes.
void Nv12ToI420_1080p(benchmark::State& state) {
    constexpr std::uint32_t w = 1920, h = 1080;
    constexpr std::size_t stride = 2048;
    std::vector<std::uint8_t> luma(stride * h, 90), chroma(stride * h / 2, 128);
    for (auto _ : state) {
        auto frame = media::nv12::nv12_to_i420(w, h, luma, stride, chroma, stride);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 3 / 2);
}
BENCHMARK(Nv12ToI420_1080p);

// A 10 ms CoreAudio buffer at 44.1 kHz: decoded from 16-bit and resampled to 48 kHz.
void DecodeAndResample_44100(benchmark::State& state) {
    std::vector<std::int16_t> pcm(2 * 441);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(10'000 * std::sin(0.01 * i));
    capture::StereoResampler resampler(44'100);
    for (auto _ : state) {
        const auto decoded = capture::decode_samples(std::as_bytes(std::span(pcm)), capture::SampleFormat::I16);
        auto out = resampler.process(decoded);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(DecodeAndResample_44100);

// Takes the bytes and keeps only their count, so that the muxer's own work is what is measured.
struct CountingSink {
    std::uint64_t bytes = 0;
    Result<void> write_all(webm::ebml::ByteView piece) {
        bytes += piece.size();
        benchmark::DoNotOptimize(piece.data());
        return ok();
    }
};

// The muxer's cost per packet: one minute of 20 fps video and 20 ms audio.
void WebmWriterMinute(benchmark::State& state) {
    const std::vector<std::uint8_t> video_bytes(9'000, 0x5A), audio_bytes(240, 0xA5);
    for (auto _ : state) {
        auto writer = *webm::writer::WebmWriter<CountingSink>::create({}, 1920, 1080, {48'000, 312, 2});
        for (std::int64_t t = 0; t < 60'000; t += 10) {
            if (t % 50 == 0) {
                writer.push_video({video_bytes, t, t % 10'000 == 0});
                (void)writer.drain(false);
            }
            if (t % 20 == 0) {
                writer.push_audio({audio_bytes, t, true});
                (void)writer.drain(false);
            }
        }
        auto bytes = std::move(writer).finish();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(WebmWriterMinute)->Unit(benchmark::kMillisecond);  // 4,200 packets per iteration

void OpusFrame(benchmark::State& state) {
    auto opus = *media::opus_enc::OpusEncoder::create(48'000, 2, 96'000);
    std::vector<float> block(1'920);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(0.05f * static_cast<float>(i / 2));
    for (auto _ : state) {
        auto packet = opus.encode(block);
        benchmark::DoNotOptimize(packet);
    }
    state.counters["realtime_x"] = benchmark::Counter(0.020 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(OpusFrame);

}  // namespace
