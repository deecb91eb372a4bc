#pragma once

// Running applications and the workspace's opener of addresses.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::appkit {

struct RunningApplication {
    std::int32_t process_identifier = 0;
    std::optional<std::string> bundle_identifier;
};

// runningApplicationWithProcessIdentifier:
std::optional<RunningApplication> running_application_with_pid(std::int32_t pid);

// runningApplicationsWithBundleIdentifier:
std::vector<RunningApplication> running_applications_with_bundle_identifier(const std::string& bundle_id);

// Opens an address with the system's default handler (System Settings for "x-apple.systempreferences:").
Result<void> open_url(const std::string& address);

}  // namespace tandrel::platform::appkit
