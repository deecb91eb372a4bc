#pragma once

// Which shell backend the program runs on: the desktop one when there is a display to open (DISPLAY or
// WAYLAND_DISPLAY set and not empty), the headless one otherwise or when the command line says
// "--headless".

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::shell {

enum class BackendKind { Desktop, Headless };

// `args` is the command line, the program path first; `getenv` the environment to read (the process's
// by default).
BackendKind choose_backend(const std::vector<std::string>& args,
                           const std::function<std::optional<std::string>(const char*)>& getenv = {});

}  // namespace tandrel::shell
