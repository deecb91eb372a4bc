#pragma once

// The simulated call, as scenarios the driven program's machine plays: "us.zoom.xos" runs, opens its meeting
// window and takes the microphone; later it lets go of the microphone, which ends the call for the recorder.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::demo {

inline constexpr std::string_view kCallApp = "us.zoom.xos";
inline constexpr std::string_view kCallAppName = "Zoom";
inline constexpr std::int32_t kCallPid = 700;
inline constexpr std::string_view kMicrophone = "BuiltInMic";

// The scenario file's text: the speakers, the built-in microphone, the call application and its window.
std::string call_scenario();

// The call application (by default Zoom) lets go of the microphone.
std::string call_lets_go_scenario(std::int32_t pid = kCallPid);

// What the demo plays of a call and how the program names it.
struct CallPlan {
    std::string app_id;
    std::string app_name;  // as the tray and the prompt name the application
    std::string description;  // for the report: "a simulated us.zoom.xos call"
    std::int32_t pid = 0;  // the process that plays the far side and takes the microphone
    std::string scenario;  // the scenario that starts the call
    std::string lets_go;   // the scenario that ends it
    std::optional<nlohmann::json> meet_page;  // a browser's meeting page, as the driving line takes it
};

// The Zoom call.
CallPlan zoom_call();

}  // namespace tandrel::demo
