#pragma once

// What the update policy shows: the tray's update entries and message dialogs.

#include "shell/app.hpp"
#include "ui/tray_view.hpp"

#include <string>

namespace tandrel::updates {

// A user's check or an install in progress.
bool is_manual(const ui::UpdateState& state);

// Sets the tray's update state; a failure is printed as "could not update the menu: {}".
void set(const shell::AppHandle& app, ui::UpdateState state);
// As `set`, unless the tray shows a user's check or an install (the background loop's results never
// replace those).
void set_unless_manual(const shell::AppHandle& app, ui::UpdateState state);

// A message dialog "Tandrel" with the text and an OK button, scheduled on the main thread; returns at once
// and ignores the answer. Nothing is reported when it cannot be scheduled.
void tell(const shell::AppHandle& app, std::string text);

}  // namespace tandrel::updates
