#pragma once

// What the simulated host's processes and microphones sound like, and how one 10 ms cycle of it is laid out
// in a stream's format. Channel 0 carries the voice, channel 1 the voice at half amplitude, so planar and
// interleaved layouts can be told apart.

#include "platform/media_objects.hpp"
#include "platform/sim/audio_objects.hpp"
#include "platform/sim/core.hpp"
#include "platform/sim/voice.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

using AudioData = core_media::SampleBufferObject::AudioData;

inline constexpr runtime::Duration audio_cycle = std::chrono::milliseconds(10);

// Frames of one audio cycle at `rate`, at least one.
std::size_t frames_per_cycle(double rate);

// Samples of one cycle, laid out as the format says: one buffer when interleaved, one per channel when not.
std::vector<AudioData> encode(const std::vector<float>& mono, const core_audio::StreamDescription& format);

// Nanoseconds of an instant of the host's clock since its epoch.
std::int64_t nanos_of(runtime::Instant t);

class Sounds {
public:
    Sounds(Core& core, AudioObjects& objects);

    // A process's voice; gives the process a CoreAudio process object, as playing audio does.
    void set_voice(std::int32_t pid, Voice voice);
    void set_device_voice(const std::string& uid, Voice voice);

    // --- for the other areas, with the lock held
    // The mix of the voices of processes with an audio object that `heard` lets through, from sample `first`.
    std::vector<float> mix(std::size_t frames, std::int64_t first, double rate,
                           const std::function<bool(std::int32_t, core_audio::AudioObjectID)>& heard) const;
    // What the device hears, from sample `first`; silence without a voice.
    std::vector<float> device_mono(const std::string& uid, std::size_t frames, std::int64_t first,
                                   double rate) const;

private:
    Core& core_;
    AudioObjects& objects_;
    std::map<std::int32_t, Voice> voices_;
    std::map<std::string, Voice> device_voices_;
};

}  // namespace tandrel::platform::sim
