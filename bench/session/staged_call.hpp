#pragma once

// The demo's simulated call staged on a simulated host in this process: "us.zoom.xos" runs, opens its
// meeting window and takes the microphone; the call plays the far side and the built-in microphone hears
// the user with the echo.

#include "conversation.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/scenario.hpp"

#include <cstdint>

namespace tandrel::demo {

inline constexpr std::uint32_t kCallWindow = 41;

// The call's meeting window, whose size is the size of the recorded picture (up to 1920 x 1080).
struct CallWindowSize {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
};

platform::sim::Scenario staged_call_scenario(CallWindowSize size = {});

// Plays the scenario now and gives the call and the microphone their sound.
void stage_call(platform::sim::Host& host, const Conversation& conversation, CallWindowSize size = {});

}  // namespace tandrel::demo
