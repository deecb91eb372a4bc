#pragma once

// What a simulated process plays or a simulated microphone hears: silence, a sine tone, or recorded
// speech (mono 48 kHz floats, looped). A voice is a pure function of time, so every source that carries
// it (a tap, a microphone, screen capture's audio) gives the same sound at the same moment at any rate.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace tandrel::platform::sim {

struct Voice {
    enum class Kind { silence, tone, samples };
    Kind kind = Kind::silence;
    double frequency = 440;
    double amplitude = 0.25;
    std::shared_ptr<const std::vector<float>> samples;  // mono, 48 kHz

    static Voice tone(double frequency, double amplitude = 0.25);
    static Voice speech(std::vector<float> samples_48k);

    // The value at sample `index` of a stream at `rate` whose sample 0 lies at time 0 of the host clock.
    float at(std::int64_t index, double rate) const;
};

// A WAV file of 16-bit or float PCM (any rate, the first channel kept), resampled to 48 kHz by taking the
// nearest sample: what espeak-ng writes.
Result<Voice> read_wav_voice(const std::filesystem::path& path);

}  // namespace tandrel::platform::sim
