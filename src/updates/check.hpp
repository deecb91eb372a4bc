#pragma once

// The check the user starts from the tray ("Check for updates", "Update to {}"): it waits for the update
// lock, checks, and installs what it finds at once unless a recording runs, then restarts normally.

#include "shell/app.hpp"
#include "updates/pending.hpp"

#include <boost/asio/awaitable.hpp>

namespace tandrel::updates {

inline constexpr std::string_view CHECK_FAILED_TEXT = "Could not check for updates. Try again later.";
inline constexpr std::string_view AFTER_RECORDING_TEXT = "The update installs once the recording has stopped.";
inline constexpr std::string_view INSTALL_FAILED_TEXT = "The update could not be installed. Try again later.";

// The tray's "check_updates" item, on the main thread: nothing while a check or an install is shown;
// otherwise shows "Checking for updates…" and spawns the check.
void check(const shell::AppHandle& app);

boost::asio::awaitable<void> check_task(shell::AppHandle app);

// The install step of a user's check, on the kept release (lock held).
boost::asio::awaitable<void> install_now(const shell::AppHandle& app, std::optional<Pending>& kept);

}  // namespace tandrel::updates
