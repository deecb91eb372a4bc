/*
 * Builds the JSON texts that start and end the simulated call, and bundles them with the names and
 * the process id that go with them. The same pid runs through both scenarios, which is how the
 * second one releases the microphone the first one took.
 */
#include "call_scenario.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tandrel::demo {

std::string call_scenario() {
    using nlohmann::ordered_json;
    ordered_json steps = ordered_json::array();
    // Wraps a value as a step at time 0, for example {"at":0,"start_input":700}. With the times
    // all equal, order in the array is what puts devices before the defaults that name them, and
    // the process before its window and input.
    auto at_start = [&](const char* key, ordered_json value) { steps.push_back({{"at", 0}, {key, std::move(value)}}); };
    at_start("add_device", {{"uid", "Speakers"}, {"name", "MacBook Speakers"}, {"output", true}});
    at_start("add_device", {{"uid", std::string{kMicrophone}}, {"name", "MacBook Microphone"}, {"input_channels", 1},
                            {"sample_rate", 48000}});
    at_start("default_output", "Speakers");
    at_start("default_input", std::string{kMicrophone});
    at_start("spawn", {{"pid", kCallPid}, {"bundle_id", std::string{kCallApp}}});
    at_start("open_window", {{"window_id", 41}, {"owner_pid", kCallPid}, {"title", "Zoom Meeting"}, {"x", 100},
                             {"y", 80}, {"width", 1280}, {"height", 720}});
    at_start("start_input", kCallPid);
    return ordered_json{{"steps", steps}}.dump();
}

std::string call_lets_go_scenario(std::int32_t pid) {
    // The pid must be the one that started the input, 700 for the call above.
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    steps.push_back({{"at", 0}, {"stop_input", pid}});
    return nlohmann::ordered_json{{"steps", steps}}.dump();
}

CallPlan zoom_call() {
    return CallPlan{std::string{kCallApp}, std::string{kCallAppName}, fmt::format("a simulated {} call", kCallApp), kCallPid,
                    call_scenario(), call_lets_go_scenario(), std::nullopt};
}

}  // namespace tandrel::demo
