#pragma once

// What start-up calls of parts that are built elsewhere and not part of the program yet: the main window
// (shown or opened in a reveal mode), the nub's "open" command and the sign-out command. Each stands in
// with the smallest behaviour that keeps its callers' promises, and goes once its part arrives.

#include "common/result.hpp"
#include "shell/app.hpp"
#include "ui/tray.hpp"

namespace tandrel::lib {

// How the main window appears when start-up creates it.
enum class Reveal { Front, Behind, Hidden };

inline constexpr const char* kMainWindow = "main";

// Creates the main window on the web application's address in the given mode.
Result<void> open_main_window(const shell::AppHandle& app, Reveal reveal);
// Un-minimises, shows and focuses the main window; creates it in front when it does not exist.
Result<void> show_main_window(const shell::AppHandle& app);

// The nub's "open": the main window comes forward ("could not show the window: {}" on failure).
void nub_open(const shell::AppHandle& app);
// Forgets the stored session and shows the signed-out tray.
void desktop_sign_out(const shell::AppHandle& app);

}  // namespace tandrel::lib

namespace tandrel::lib {

// The places of the start-up steps whose parts are built elsewhere; each does nothing (and cannot fail)
// until its part is part of the program.
// 3. The docking memory of the main window (`ui::dock::Docking`).
void register_docking(const shell::AppHandle& app);
// 9. The nub's state and panel.
Result<void> install_nub(const shell::AppHandle& app);
// 10. The pending update and the update task.
void watch_updates(const shell::AppHandle& app);

// What the tray's items ask of the rest of the program: the main window and the quit path for now.
ui::TrayActions tray_actions();
}  // namespace tandrel::lib
