#pragma once

// What the simulated host's world is made of: processes, audio devices and windows, as tests and
// scenarios describe them.

#include "platform/core_audio.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

struct Process {
    std::int32_t pid = 0;
    std::int32_t parent = 1;
    // The process the system holds responsible for this one; none means the process itself.
    std::optional<std::int32_t> responsible = std::nullopt;
    // What CoreAudio and the application list report; none for a process without one.
    std::optional<std::string> bundle_id = std::nullopt;
    // Listed among the running applications (helpers and daemons usually are not).
    bool application = true;
};

struct Device {
    std::string uid = {};
    std::string name = {};
    // One entry per input stream; an input device has at least one.
    std::vector<core_audio::StreamDescription> input_streams = {};
    bool output = false;
};

// A 48 kHz stereo float stream, the common case.
core_audio::StreamDescription float_stereo_format(double sample_rate = 48000, std::uint32_t channels = 2);

struct Window {
    std::uint32_t window_id = 0;
    std::int32_t owner_pid = 0;
    std::string title = {};
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::int32_t layer = 0;
    bool on_screen = true;
};

}  // namespace tandrel::platform::sim
