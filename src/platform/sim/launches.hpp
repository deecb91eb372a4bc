#pragma once

// The simulated host's program starts: what this program's executable is, and the launches of application
// bundles through the open command. Launches are recorded; a test that needs the new instance to run for
// real (a child process that installs and relaunches itself) turns real launches on. Any thread.

#include "common/result.hpp"
#include "platform/host_launches.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

struct Launch {
    std::filesystem::path bundle;
    std::vector<std::string> args;
    friend bool operator==(const Launch&, const Launch&) = default;
};

class Launches : public HostLaunches {
public:
    // Reads where this process's executable is now: the path it was started from, kept even when the file is
    // replaced later (as the system keeps an application's launch path).
    Launches();

    // Where the running executable is; the process's real one unless set.
    void set_executable(std::optional<std::filesystem::path> path);
    Result<std::filesystem::path> executable() const override;

    // How the open command fails from now on: it cannot be started (with this system error), or it exits
    // with this status. none: it works.
    void fail_to_start_opener(std::optional<std::string> system_error);
    void fail_opener_with_status(std::optional<int> status);
    // Starts the bundle's program for real (a detached process in a session of its own, standard input
    // from /dev/null, none of this process's other descriptors past the standard three) instead of only
    // recording the launch.
    void launch_for_real(bool on);

    std::vector<Launch> launched() const;

    // The host's side of the open command.
    Result<void> open_application(const std::filesystem::path& bundle, const std::vector<std::string>& args) override;

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> executable_;
    std::optional<std::filesystem::path> started_from_;
    std::optional<std::string> start_failure_;
    std::optional<int> exit_status_;
    bool real_ = false;
    std::vector<Launch> launched_;
};

}  // namespace tandrel::platform::sim
