#pragma once

// The simulated call on the simulated host: "us.zoom.xos" runs, opens its meeting window and takes the
// microphone; the call plays the far side and the built-in microphone hears the user with the echo.

#include "conversation.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/scenario.hpp"

#include <cstdint>
#include <string_view>

namespace tandrel::demo {

inline constexpr std::string_view kCallApp = "us.zoom.xos";
inline constexpr std::int32_t kCallPid = 700;
inline constexpr std::uint32_t kCallWindow = 41;

platform::sim::Scenario call_scenario();

// Plays the scenario now and gives the call and the microphone their sound.
void stage_call(platform::sim::Host& host, const Conversation& conversation);

}  // namespace tandrel::demo
