#pragma once

// The host's process table and applications, as process_info.cpp and appkit.cpp reach them.

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform {

class HostProcesses {
public:
    virtual ~HostProcesses() = default;

    virtual std::int32_t own_pid() const = 0;
    // As proc_pidinfo answers: the bytes written, 0 for no such process or flavour.
    virtual int proc_pidinfo(std::int32_t pid, int flavor, void* buffer, int buffer_size) = 0;
    virtual std::int32_t responsible_pid(std::int32_t pid) = 0;
    // None when no application has the pid; then the application's bundle id, if it has one.
    virtual std::optional<std::optional<std::string>> running_application_with_pid(std::int32_t pid) = 0;
    virtual std::vector<std::int32_t> running_applications_with_bundle_identifier(const std::string& bundle_id) = 0;
    virtual Result<void> open_url(const std::string& address) = 0;
};

}  // namespace tandrel::platform
