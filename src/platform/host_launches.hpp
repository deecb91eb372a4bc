#pragma once

// The host's program starts, as workspace.cpp reaches them: this program's executable and the open command
// for a new instance of an application bundle.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::platform {

class HostLaunches {
public:
    virtual ~HostLaunches() = default;

    virtual Result<std::filesystem::path> executable() const = 0;
    virtual Result<void> open_application(const std::filesystem::path& bundle, const std::vector<std::string>& args) = 0;
};

}  // namespace tandrel::platform
