// Pushes an hour of 48 kHz stereo through the transcript feed, as the capture threads deliver it (10 ms
// blocks to each lane in turn), and reports how many times faster than real time that runs.

#include "live_transcript/feed.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace tandrel::live_transcript {
namespace {

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kBlockFrames = 480;  // 10 ms
constexpr std::size_t kSecondsPerHour = 3'600;

std::vector<float> test_tone(std::size_t frames, float frequency) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = 0.3f * std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(i) / kRate);
        out[2 * i] = v;
        out[2 * i + 1] = 0.5f * v;
    }
    return out;
}

// An hour of a recording: both sources deliver a 10 ms block in turn, with continuous times.
void BM_FeedOneHourOfRecording(benchmark::State& state) {
    const auto mic = test_tone(kRate, 440.0f);
    const auto call = test_tone(kRate, 230.0f);
    std::size_t seconds_recorded = 0;
    for (auto _ : state) {
        auto [me_tx, me_rx] = runtime::unbounded_channel<session::FeedItem>();
        auto [them_tx, them_rx] = runtime::unbounded_channel<session::FeedItem>();
        TranscriptFeed feed(std::move(me_tx), std::move(them_tx));
        std::int64_t t = 0;
        for (std::size_t s = 0; s < kSecondsPerHour; ++s) {
            for (std::size_t at = 0; at < kRate; at += kBlockFrames) {
                feed.push(records::AudioSource::Mic, t, std::span<const float>(mic).subspan(at * 2, kBlockFrames * 2));
                feed.push(records::AudioSource::App, t, std::span<const float>(call).subspan(at * 2, kBlockFrames * 2));
                t += 10;
            }
            // The lane tasks take frames as they come; draining keeps memory flat as in the program.
            while (auto item = me_rx.try_recv()) benchmark::DoNotOptimize(item);
            while (auto item = them_rx.try_recv()) benchmark::DoNotOptimize(item);
        }
        feed[0].close();
        feed[1].close();
        seconds_recorded += kSecondsPerHour;
    }
    // Seconds of recording (both lanes) handled per second of wall time.
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(seconds_recorded), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeedOneHourOfRecording)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DownsamplerPush(benchmark::State& state) {
    const auto block = test_tone(kBlockFrames, 1'000.0f);
    pcm::Downsampler downsampler;
    std::int64_t t = 0;
    for (auto _ : state) {
        auto frames = downsampler.push(t, block, 2);
        benchmark::DoNotOptimize(frames);
        t += 10;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlockFrames));
}
BENCHMARK(BM_DownsamplerPush);

}  // namespace
}  // namespace tandrel::live_transcript

BENCHMARK_MAIN();
