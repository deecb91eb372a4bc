#pragma once

// A scenario: actions on the simulated world at times counted from the moment the host starts playing it
// (a call application takes the microphone at 2 s, its window opens at 3 s, the headset is unplugged at
// 10 s). Tests build one in code; the demo reads one from a small JSON file.
//
//   Scenario s;
//   s.at(0s).spawn({.pid = 700, .bundle_id = "us.zoom.xos"}).at(2s).start_input(700).at(9s).stop_input(700);
//   host.play(s);

#include "common/json_parse.hpp"
#include "common/result.hpp"
#include "platform/sim/world.hpp"

#include <chrono>
#include <filesystem>
#include <variant>
#include <vector>

namespace tandrel::platform::sim {

namespace action {
struct Spawn { Process process; };
struct Exit { std::int32_t pid; };
struct StartInput { std::int32_t pid; };
struct StopInput { std::int32_t pid; };
struct AddDevice { Device device; };
struct RemoveDevice { std::string uid; };
struct SetDefaultInput { std::optional<std::string> uid; };
struct SetDefaultOutput { std::optional<std::string> uid; };
struct OpenWindow { Window window; };
struct CloseWindow { std::uint32_t window_id; };
struct ResizeWindow { std::uint32_t window_id; double width; double height; };
struct ShowWindow { std::uint32_t window_id; bool on_screen; };
}  // namespace action

using Action = std::variant<action::Spawn, action::Exit, action::StartInput, action::StopInput, action::AddDevice,
                            action::RemoveDevice, action::SetDefaultInput, action::SetDefaultOutput,
                            action::OpenWindow, action::CloseWindow, action::ResizeWindow, action::ShowWindow>;

struct Step {
    std::chrono::nanoseconds at{0};
    Action action;
};

class Scenario {
public:
    // Later calls add their actions at this time, until the next `at`.
    Scenario& at(std::chrono::nanoseconds time);

    Scenario& spawn(Process process);
    Scenario& exit(std::int32_t pid);
    Scenario& start_input(std::int32_t pid);
    Scenario& stop_input(std::int32_t pid);
    Scenario& add_device(Device device);
    Scenario& remove_device(std::string uid);
    Scenario& set_default_input(std::optional<std::string> uid);
    Scenario& set_default_output(std::optional<std::string> uid);
    Scenario& open_window(Window window);
    Scenario& close_window(std::uint32_t window_id);
    Scenario& resize_window(std::uint32_t window_id, double width, double height);
    Scenario& show_window(std::uint32_t window_id, bool on_screen);

    Scenario& add(std::chrono::nanoseconds time, Action action);

    // In time order; actions of one time keep the order they were added in.
    std::vector<Step> ordered_steps() const;
    bool empty() const { return steps_.empty(); }

private:
    std::chrono::nanoseconds cursor_{0};
    std::vector<Step> steps_;
};

// The JSON form:
//   {"steps": [
//      {"at": 0,   "spawn": {"pid": 700, "bundle_id": "us.zoom.xos"}},
//      {"at": 0,   "add_device": {"uid": "BuiltInMic", "name": "MacBook Microphone", "input_channels": 1,
//                                 "sample_rate": 48000}},
//      {"at": 0,   "default_input": "BuiltInMic"},
//      {"at": 2,   "start_input": 700},
//      {"at": 3.5, "open_window": {"window_id": 41, "owner_pid": 700, "title": "Zoom Meeting",
//                                  "width": 1280, "height": 720}},
//      {"at": 9,   "stop_input": 700}]}
// "at" is in seconds from the start of playing. Each step has "at" and exactly one action: "spawn" (pid,
// and optionally parent, responsible, bundle_id, application), "exit", "start_input", "stop_input" (a
// pid), "add_device" (uid, name, and optionally input_channels, sample_rate, output), "remove_device" (a
// uid), "default_input" / "default_output" (a uid or null), "open_window" (window_id, owner_pid, title,
// width, height, and optionally x, y, layer, on_screen), "close_window" (an id), "resize_window"
// (window_id, width, height), "show_window" (window_id, on_screen).
Result<Scenario> read_scenario(const json::Json& document);
Result<Scenario> read_scenario_file(const std::filesystem::path& path);

}  // namespace tandrel::platform::sim
