#pragma once

// Installing the kept release and bringing the program back: after a user's install by the shell's plain
// restart (the same command line), after a background install by a new instance of the bundle, started with
// a switch that keeps its main window behind the other applications or hidden. Either way the single-instance
// socket goes before the new process starts, so that it does not hand its launch to the ending one.

#include "shell/app.hpp"
#include "ui/main_window.hpp"
#include "updates/pending.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::updates {

// The relaunch switches: the new instance keeps its main window behind the other applications, or hidden.
inline constexpr std::string_view RELAUNCH_BEHIND_SWITCH = "--relaunch-behind";
inline constexpr std::string_view RELAUNCH_HIDDEN_SWITCH = "--relaunch-hidden";

enum class NotInstalled {
    Failed,   // verification or installation failed: printed, the tray is back to idle
    Refused,  // the recording flag was held: nothing changed
};

// Takes the recording flag for the install, verifies and installs the kept archive and restarts. Does not
// come back after a successful install (the task waits for the process to end, still holding the flag and
// whatever lock its caller holds).
boost::asio::awaitable<NotInstalled> install_and_restart(const shell::AppHandle& app, Pending& kept,
                                                         std::optional<ui::main_window::Reveal> reveal);

// Schedules the relaunch on the main thread, or restarts when it cannot; does not come back.
boost::asio::awaitable<void> restart_in_background(const shell::AppHandle& app, ui::main_window::Reveal reveal);

// On the main thread: the shell's clean-up, the single-instance socket removed, a new instance of the
// bundle with "--relaunch-behind" (for Behind) or "--relaunch-hidden", and this process ends with 0; the
// shell's restart when there is no bundle or the new instance cannot be started.
void relaunch_behind(const shell::AppHandle& app, ui::main_window::Reveal reveal);

// The reveal that the command line asks for (the first relaunch switch after the program's name), or none.
std::optional<ui::main_window::Reveal> background_relaunch(const std::vector<std::string>& args);
std::optional<ui::main_window::Reveal> background_relaunch(const shell::AppHandle& app);

}  // namespace tandrel::updates
