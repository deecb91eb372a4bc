#pragma once

// Checks what the opener is given before it reaches the system. The system's opener gets it as one
// element of an argument vector; these checks keep it from being read as an option or an unexpected kind
// of address.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::shell {

// http, https and mailto addresses and the system settings' own addresses; nothing with control
// characters, nothing that is not an absolute address.
Result<std::string> checked_open_url(std::string_view url);
// An absolute, normalised path (a relative one is taken from the working folder).
Result<std::filesystem::path> checked_open_path(const std::filesystem::path& path);

// Starts `argv` (the program looked up on PATH) without a command interpreter, with none of this process's
// descriptors but the standard three, and reaps it in the background. Fails when the program cannot be
// started.
Result<void> spawn_detached(const std::vector<std::string>& argv);
// The same with the program given by its path, never looked up: `argv` is only what it is told.
Result<void> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& argv);

// The path of this process's own executable file, as the system reports it now (never through PATH or the
// working folder, which may name another program). Taken at the start: an install moves the running file
// aside and puts the new program at this path.
Result<std::filesystem::path> own_executable();

}  // namespace tandrel::shell
