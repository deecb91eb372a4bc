#pragma once

// Starting programs: this program's own executable, the system's open command for a new instance of an
// application bundle ("/usr/bin/open -n -g BUNDLE --args ..."), and replacing this process with a program.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::platform::launch {

// The path of the running executable, as the system reports it.
Result<std::filesystem::path> executable_path();

// A new instance of the bundle's program (even though one runs), not brought to the front, with these
// arguments and an empty standard input; answers once the system has started it. The error says whether
// the open command could not be started ("could not start ...: {system error}") or failed ("... exited with
// status N").
Result<void> open_application(const std::filesystem::path& bundle, const std::vector<std::string>& args);

// The program a bundle's open starts: "Contents/MacOS/{bundle name without .app}".
std::filesystem::path bundle_program(const std::filesystem::path& bundle);

// Replaces this process with `program`, given `argv` (its own name first); the program keeps only the standard
// descriptors of this process. Returns only when that failed.
Error exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace tandrel::platform::launch
