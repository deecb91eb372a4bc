#pragma once

// What other parts ask of the main window (the window "main") without changing it: whether it is focused,
// visible or minimised, and how long ago its focus last changed. Callable from any thread; a window that
// does not exist is neither focused, visible nor minimised, and a failing query counts as false.

#include "runtime/clock.hpp"

#include <optional>
#include <string_view>

namespace tandrel::shell {
class AppHandle;
}

namespace tandrel::ui {

inline constexpr std::string_view MAIN_WINDOW = "main";

// Visible and focused: a hidden window never counts as focused, whatever the shell says.
bool main_window_is_focused(const shell::AppHandle& app);
bool main_window_is_visible(const shell::AppHandle& app);
bool main_window_is_minimized(const shell::AppHandle& app);

// The window's creation and each focus change store the time (the runtime's clock, UTC).
void note_main_window_focus_change(const shell::AppHandle& app);
// The time since then; none before the first note, or when the clock has gone back behind it.
std::optional<runtime::Duration> since_main_window_focus_change(const shell::AppHandle& app);

}  // namespace tandrel::ui
