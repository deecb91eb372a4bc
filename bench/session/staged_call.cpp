/*
 * Builds the call as a list of timed host events, then plays that list on a host and attaches the
 * conversation's two sounds to the process and microphone it introduced.
 */
#include "staged_call.hpp"

#include "call_scenario.hpp"

#include <chrono>
#include <string>

namespace tandrel::demo {

namespace sim = platform::sim;
using namespace std::chrono_literals;

platform::sim::Scenario staged_call_scenario(CallWindowSize size) {
    sim::Scenario s;
    // Everything is due at 0 s, and the order matters to the reader: devices come before they are
    // made defaults, and the process before the window and input that carry its pid.
    s.at(0s)
        .add_device({.uid = "Speakers", .name = "MacBook Speakers", .output = true})
        .add_device({.uid = std::string{kMicrophone},
                     .name = "MacBook Microphone",
                     .input_streams = {sim::float_stereo_format(48'000, 1)}})
        .set_default_output("Speakers")
        .set_default_input(std::string{kMicrophone})
        .spawn({.pid = kCallPid, .bundle_id = std::string{kCallApp}})
        .open_window({.window_id = kCallWindow,
                      .owner_pid = kCallPid,
                      .title = "Zoom Meeting",
                      .x = 100,
                      .y = 80,
                      .width = static_cast<double>(size.width),
                      .height = static_cast<double>(size.height)})
        .start_input(kCallPid);
    return s;
}

void stage_call(platform::sim::Host& host, const Conversation& conversation, CallWindowSize size) {
    host.play(staged_call_scenario(size));
    // With every event at 0 s, this one call stages the whole call without the clock having to
    // advance.
    host.apply_due();
    host.set_screen({.granted = true});
    // The far side is keyed by process, the microphone by device uid, matching the ids in the
    // scenario.
    host.media().set_voice(kCallPid, sim::Voice::speech(conversation.far));
    host.media().set_device_voice(std::string{kMicrophone}, sim::Voice::speech(conversation.microphone));
}

}  // namespace tandrel::demo
