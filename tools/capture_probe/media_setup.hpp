#pragma once

// The probe's part of a scenario file, beside its "steps": what the processes and devices sound like
// and how the host answers.
//
//   "voices":        [{"pid": 700, "tone": 440, "amplitude": 0.3}, {"pid": 701, "wav": "speech.wav"}],
//   "device_voices": [{"uid": "BuiltInMic", "tone": 1000}],
//   "tap_format":    {"sample_rate": 44100, "channels": 2, "interleaved": false},
//   "screen_granted": true

#include "common/result.hpp"
#include "platform/sim/host.hpp"

#include <filesystem>

namespace tandrel::capture_probe {

Result<void> apply_media_setup(const std::filesystem::path& scenario_file, platform::sim::Host& host);

}  // namespace tandrel::capture_probe
