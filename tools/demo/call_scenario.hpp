#pragma once

// The simulated call, as scenarios the driven program's machine plays: "us.zoom.xos" runs, opens its meeting
// window and takes the microphone; later it lets go of the microphone, which ends the call for the recorder.

#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::demo {

inline constexpr std::string_view kCallApp = "us.zoom.xos";
inline constexpr std::string_view kCallAppName = "Zoom";
inline constexpr std::int32_t kCallPid = 700;
inline constexpr std::string_view kMicrophone = "BuiltInMic";

// The scenario file's text: the speakers, the built-in microphone, the call application and its window.
std::string call_scenario();

// The call application lets go of the microphone.
std::string call_lets_go_scenario();

}  // namespace tandrel::demo
