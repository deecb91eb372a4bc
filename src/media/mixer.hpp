#pragma once

// Aligns the call's audio and the microphone on one frame time line and mixes them into fixed blocks.
// Each source keeps a queue placed by the blocks' times: small jitter is absorbed, gaps become silence,
// overlaps are cut, a jump of more than 5 s restarts the queue. Blocks come out in exact steps from the
// first position; a source lagging by more than 200 ms is no longer waited for.

#include "media/sample_fifo.hpp"
#include "records/audio_source.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tandrel::media::mixer {

struct MixedBlock {
    std::int64_t time_ms = 0;
    std::vector<float> samples;  // channels x block frames, interleaved
};

class AudioMixer {
public:
    AudioMixer(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t block_frames);

    void push(records::AudioSource source, std::int64_t time_ms, std::span<const float> samples);
    std::optional<MixedBlock> pull();

    // For inspection: where the next block starts, and a source's queue.
    std::optional<std::int64_t> read_position() const noexcept { return read_; }
    struct QueueState {
        bool started = false;
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    QueueState queue(records::AudioSource source) const noexcept;

private:
    struct Queue {
        SampleFifo samples;
        std::int64_t start = 0;
        bool started = false;
    };

    std::int64_t frames_of(const Queue& queue) const noexcept;
    std::int64_t end_of(const Queue& queue) const noexcept;
    Queue& queue_of(records::AudioSource source) noexcept { return queues_[static_cast<std::size_t>(source)]; }

    std::int64_t rate_;
    std::size_t channels_;
    std::int64_t block_;
    std::int64_t jitter_;      // 30 ms
    std::int64_t restart_;     // 5 s
    std::int64_t lag_limit_;   // 200 ms
    std::optional<std::int64_t> read_;
    std::array<Queue, 2> queues_;  // App first, then Mic: the order in which they are mixed
};

}  // namespace tandrel::media::mixer
