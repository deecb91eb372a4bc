#pragma once

// The program's entry: the process is prepared, the shell assembled (single instance, the recordings'
// scheme, the page-command dispatcher, the set-up step), the compiled-in context built on a thread of its
// own, the shell built and its event loop run until an exit request ends it.
//
// Exit statuses: 0 for a launch handed to the running instance and for every quit the program requests
// itself; 101 when the compiled-in context cannot be built; 1 when the shell cannot be built or set up.

#include "common/result.hpp"
#include "lib/setup.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::lib {

inline constexpr int kContextFailed = 101;
inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// What a run is made of; `program()` gives the program's own parts. The tests that run the program as a
// child process build it with some of them replaced.
struct Program {
    std::function<Result<shell::Context>()> context;
    std::function<Foundation()> foundation;
    // The shell's backend for this command line (the desktop one with a display, else headless).
    std::function<Result<std::unique_ptr<shell::Backend>>(const std::vector<std::string>& args)> backend;
    // Replaces XDG_RUNTIME_DIR for the single-instance socket.
    std::optional<std::filesystem::path> runtime_dir;
    // Called once the application is built and before its loop runs (the development driver attaches here).
    std::function<void(const shell::AppHandle& app, shell::Backend& backend)> attach;
};
Program program();

// Builds `build` on a thread with an 8 MiB stack and waits for it; a failure to start the thread fails.
Result<Result<shell::Context>> build_on_large_stack(const std::function<Result<shell::Context>()>& build);

// Runs the program to its end; answers the process's exit status.
int run(const std::vector<std::string>& args, const Program& parts = program());

}  // namespace tandrel::lib
