#pragma once

// The microphone of an audio recording: an input on the default input device at its own format.

#include "capture/device_input.hpp"

#include <memory>
#include <optional>

namespace tandrel::capture {

struct Microphone {
    DeviceInput input;
    ca::AudioObjectID device = 0;  // the default input device when it was started
};

}  // namespace tandrel::capture

namespace tandrel::capture {

// Never fails: without a default input device there is silently no microphone; any other failure prints
// "capture: the microphone did not start: {}" and gives none.
std::optional<Microphone> start_microphone(const std::shared_ptr<Reporter>& reporter);

}  // namespace tandrel::capture
