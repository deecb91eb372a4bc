#pragma once

// Quitting while a recording is live. A user's or the system's exit request (one without an exit code) is
// held back while a recording is registered: the user is asked "Stop recording and quit?" once, or, when
// the machine is powering off, the recording is stopped for the quit without asking; the session then
// ends the program itself, and a stop that is not through once the file's and the upload's limits have
// passed since the quit no longer holds the exit. An exit request while a stopped recording is still
// finishing its file is held until the file is complete, for at most kFinishingExitLimit: the file is
// readable at every moment, so going then loses at most its last second, as a kill would, and a blocked
// disk keeps neither the user nor a shutdown waiting. The program's own exit requests (they carry a code)
// always go through.

#include "shell/app.hpp"
#include "shell/run_event.hpp"

#include <atomic>
#include <chrono>

namespace tandrel::recorder {

// Set when the machine announces that it will power off; never cleared during the run.
inline std::atomic<bool> POWER_OFF_PENDING{false};
// True while the quit dialog is on screen; swapped, so that at most one exists.
inline std::atomic<bool> QUIT_DIALOG_OPEN{false};

// How long an exit waits for a file that is finishing; a quit's own stop gives its file as long.
inline constexpr std::chrono::seconds kFinishingExitLimit{5};

inline constexpr const char* kQuitQuestion = "Stop recording and quit?";
inline constexpr const char* kQuitConfirm = "Stop and quit";
inline constexpr const char* kQuitCancel = "Cancel";

// The run-event hook's part: decides whether an exit request goes ahead.
void guard_exit(const shell::AppHandle& app, const shell::RunEvent& event);

// Exits at once when nothing is recording; otherwise asks the user (one dialog at a time).
void request_quit(const shell::AppHandle& app);

// The dialog's answer (any thread): "Stop and quit" stops the recording for the quit; anything else
// leaves it recording.
void on_quit_answer(const shell::AppHandle& app, bool confirmed);

}  // namespace tandrel::recorder
