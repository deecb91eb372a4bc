#pragma once

// The detection tick: what the meeting prompt does with each second's microphone events and applications.
// Runs on the detection thread.

#include "detection/apps.hpp"
#include "detection/tracker.hpp"

#include <vector>

namespace tandrel::shell {
class AppHandle;
}

namespace tandrel::ui {

class PromptState;

// Logs the events, lets the tray follow the calls while nothing records, and offers the first application
// that the policy lets through ("detection: {id} prompt {outcome}" whenever an application's outcome
// changes). At most one prompt per tick; the others find the panel busy on the next one.
void on_mic_tick(const shell::AppHandle& app, PromptState& state, const std::vector<detection::tracker::MicEvent>& events,
                 const std::vector<const detection::apps::CallApp*>& apps);

}  // namespace tandrel::ui
