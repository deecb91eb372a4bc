#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tandrel::shell {

// The user's data home on Linux: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// `getenv` is the environment to read (the process's by default).
Result<std::filesystem::path> xdg_data_home(
    const std::function<std::optional<std::string>(const char*)>& getenv = {});

}  // namespace tandrel::shell
