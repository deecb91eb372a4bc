// The running applications and the opener are the installed host's.
#include "platform/appkit.hpp"

#include "platform/host.hpp"
#include "platform/host_processes.hpp"

namespace tandrel::platform::appkit {

// The host gives back just the bundle id, so the pid in the result is the caller's own. An unknown
// pid gives nullopt.
std::optional<RunningApplication> running_application_with_pid(std::int32_t pid) {
    auto bundle_id = installed_host()->processes().running_application_with_pid(pid);
    if (!bundle_id) return std::nullopt;
    return RunningApplication{pid, std::move(*bundle_id)};
}

// Gives one entry for each pid the host lists, in the host's order, all carrying the requested
// bundle id. No match gives an empty vector.
std::vector<RunningApplication> running_applications_with_bundle_identifier(const std::string& bundle_id) {
    std::vector<RunningApplication> applications;
    for (auto pid : installed_host()->processes().running_applications_with_bundle_identifier(bundle_id)) {
        applications.push_back(RunningApplication{pid, bundle_id});
    }
    return applications;
}

Result<void> open_url(const std::string& address) { return installed_host()->processes().open_url(address); }

}  // namespace tandrel::platform::appkit
