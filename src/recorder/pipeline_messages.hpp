#pragma once

// What travels between a recording's capture sink, its "recording-encoder" thread and its session.

#include "media/nv12.hpp"
#include "records/audio_chunk.hpp"
#include "records/audio_source.hpp"
#include "runtime/channel.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tandrel::recorder::pipeline {

using records::AudioSource;
using records::I420Frame;
using records::AudioChunk;

namespace message {
// Times are capture milliseconds with the pauses already taken out.
struct Video {
    records::I420Frame frame;
    std::int64_t pts = 0;
};
struct Audio {
    records::AudioSource source = records::AudioSource::App;
    std::int64_t pts = 0;
    std::vector<float> samples;  // interleaved stereo, 48 kHz
};
// No more media: finish the file.
struct End {};
}  // namespace message

using Message = std::variant<message::Video, message::Audio, message::End>;

namespace event {
// The file has begun with its first media (0 x 0 for an audio recording).
struct Started {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Started&, const Started&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace event

using PipelineEvent = std::variant<event::Started, event::Failed>;

// The recording origin: the capture time of the media that opened the file, which becomes time 0 there.
// Unset until then.
inline constexpr std::int64_t kOriginUnset = std::numeric_limits<std::int64_t>::min();
using Origin = std::shared_ptr<std::atomic<std::int64_t>>;

// What the encoder thread feeds besides the file.
struct Taps {
    Origin origin;
    std::optional<runtime::Sender<records::AudioChunk>> chunks;
};

// At most this many video messages wait for the encoder thread; capture drops frames beyond.
inline constexpr std::uint64_t kMaxVideoInFlight = 40;

}  // namespace tandrel::recorder::pipeline
