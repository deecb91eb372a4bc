#pragma once

// Whether the program may disappear and come back now without disturbing the user.

#include "shell/app.hpp"

namespace tandrel::updates {

// The 12 hours after the main window's last focus change during which an open, unfocused window still
// counts as in use.
inline constexpr auto FOCUS_QUIET_TIME = std::chrono::seconds(43200);

// False while anything is busy (a recording or its start, a call on the microphone within detection's grace
// time, an upload, a sign-in, the prompt on screen) or the main window has focus; with the window open but
// unfocused, or minimised, only once 12 hours have passed since its last focus change; true when the window
// is hidden or does not exist.
bool may_restart_now(const shell::AppHandle& app);

}  // namespace tandrel::updates
