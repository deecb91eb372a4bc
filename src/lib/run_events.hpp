#pragma once

// The callbacks that stay installed for the life of the process: the run-event hook, the second-launch
// callback and the handler of the recordings' own address scheme.

#include "shell/app.hpp"
#include "shell/run_event.hpp"
#include "shell/uri_scheme.hpp"

#include <string>
#include <vector>

namespace tandrel::lib {

// Main thread, every event: a reopen shows the main window; then the quit guard sees the event.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// A later launch of the program: its arguments and folder are ignored; the main window is shown.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// "tandrel-recording": answered later by the local playback.
void recording_scheme_handler(const shell::AppHandle& app, shell::UriRequest request, shell::UriResponder responder);

}  // namespace tandrel::lib
