/*
 * Places blocks from two sources on one frame time line and sums them into blocks of fixed length.
 * push turns a block's time into a frame position, fits it to the end of its source's queue and
 * cuts what is already mixed; pull waits for the started sources, mixes, and moves the read
 * position on. Positions count frames while the queues hold interleaved samples, hence the factors
 * of channels_.
 */
#include "media/mixer.hpp"

#include "media/saturating.hpp"

#include <algorithm>

namespace tandrel::media::mixer {
namespace {

namespace sat = media::saturating;

constexpr std::array kSources{records::AudioSource::App, records::AudioSource::Mic};

}  // namespace

// Zero channels would divide by zero in frames_of, and a zero block would never advance pull, so
// both are raised to 1. At 48 kHz the three limits are 1,440, 240,000 and 9,600 frames.
AudioMixer::AudioMixer(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t block_frames)
    : rate_(sample_rate),
      channels_(std::max<std::uint32_t>(channels, 1)),
      block_(std::max<std::uint32_t>(block_frames, 1)),
      jitter_(rate_ * 30 / 1'000),
      restart_(rate_ * 5'000 / 1'000),
      lag_limit_(rate_ * 200 / 1'000) {}

std::int64_t AudioMixer::frames_of(const Queue& queue) const noexcept {
    return static_cast<std::int64_t>(queue.samples.size() / channels_);
}

std::int64_t AudioMixer::end_of(const Queue& queue) const noexcept {
    return sat::add(queue.start, frames_of(queue));
}

AudioMixer::QueueState AudioMixer::queue(records::AudioSource source) const noexcept {
    const Queue& q = queues_[static_cast<std::size_t>(source)];
    return {q.started, q.start, end_of(q)};
}

void AudioMixer::push(records::AudioSource source, std::int64_t time_ms, std::span<const float> samples) {
    const std::size_t whole_frames = samples.size() / channels_;
    if (whole_frames == 0) return;
    samples = samples.first(whole_frames * channels_);
    auto frames = static_cast<std::int64_t>(whole_frames);

    // Multiplying first keeps the fraction: 10 ms at 44,100 Hz is 441 frames, where dividing the
    // rate first would give 440.
    const std::int64_t position = sat::mul(time_ms, rate_) / 1'000;
    if (!read_) read_ = position;

    Queue& queue = queue_of(source);
    std::int64_t placement = position;
    if (!queue.started) {
        queue.started = true;
        queue.start = position;
    } else {
        const std::int64_t end = end_of(queue);
        // Positive for a gap, negative for an overlap. With an end of 48,000, a block at 1,010 ms
        // lies at 48,480; the drift of 480 is jitter at 48 kHz, so the block joins on at 48,000.
        const std::int64_t drift = sat::sub(position, end);
        if (drift >= -jitter_ && drift <= jitter_) {
            placement = end;
        } else if (queue.samples.empty() || drift > restart_) {
            // An empty queue has nothing to line up with, so it may move either way; a long
            // forward jump discards what was still queued.
            queue.samples.clear();
            queue.start = position;
        } else if (drift < 0) {
            // Audio already queued wins: at a drift of -2,000, a 4,800-frame block loses its first
            // 2,000 frames.
            const std::int64_t cut = std::min(frames, sat::sub(0, drift));
            samples = samples.subspan(static_cast<std::size_t>(cut) * channels_);
            frames -= cut;
            placement = end;
        } else {
            queue.samples.append_zeros(static_cast<std::size_t>(drift) * channels_);
        }
    }

    if (placement < *read_) {
        // Only an empty queue can sit before the read position: that time is already mixed.
        const std::int64_t cut = std::min(frames, sat::sub(*read_, placement));
        samples = samples.subspan(static_cast<std::size_t>(cut) * channels_);
        if (queue.samples.empty()) queue.start = sat::add(placement, cut);
    }
    queue.samples.append(samples);
}

std::optional<MixedBlock> AudioMixer::pull() {
    if (!read_) return std::nullopt;
    const std::int64_t read = *read_;
    const std::int64_t block_end = sat::add(read, block_);

    bool any_started = false;
    std::int64_t furthest = sat::kMin;
    for (const Queue& queue : queues_) {
        if (!queue.started) continue;
        any_started = true;
        furthest = std::max(furthest, end_of(queue));
    }
    if (!any_started || furthest < block_end) return std::nullopt;
    for (const Queue& queue : queues_) {
        if (!queue.started) continue;
        const std::int64_t end = end_of(queue);
        // A short source holds the block back only while it is within the lag limit of the
        // furthest one.
        if (end < block_end && sat::sub(furthest, end) <= lag_limit_) return std::nullopt;
    }

    MixedBlock block{.time_ms = sat::mul(read, 1'000) / rate_,
                     .samples = std::vector<float>(static_cast<std::size_t>(block_) * channels_, 0.0f)};
    for (records::AudioSource source : kSources) {
        const Queue& queue = queue_of(source);
        // A source that ends inside the block adds nothing, so the copy below never reads past
        // held samples.
        if (!queue.started || queue.start >= block_end || end_of(queue) < block_end) continue;
        // For a block at 0 to 480 and a queue starting at 200, 280 frames land at offset 200 and
        // the rest stays silent.
        const std::int64_t from = std::max(queue.start, read);
        const auto held = queue.samples.view();
        const auto first = static_cast<std::size_t>(from - queue.start) * channels_;
        const auto offset = static_cast<std::size_t>(from - read) * channels_;
        const auto count = static_cast<std::size_t>(block_end - from) * channels_;
        for (std::size_t i = 0; i < count; ++i) block.samples[offset + i] += held[first + i];
    }
    for (float& sample : block.samples) sample = std::clamp(sample, -1.0f, 1.0f);

    for (Queue& queue : queues_) {
        if (!queue.started) continue;
        const std::int64_t before = std::clamp<std::int64_t>(sat::sub(block_end, queue.start), 0, frames_of(queue));
        queue.samples.drop_front(static_cast<std::size_t>(before) * channels_);
        // Moving the start by exactly what was dropped leaves the queue's end unchanged, and push
        // measures the next drift from that end.
        queue.start = sat::add(queue.start, before);
    }
    read_ = block_end;
    return block;
}

}  // namespace tandrel::media::mixer
