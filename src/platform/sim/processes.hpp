#pragma once

// The simulated host's processes and applications: the process table (parents, responsible processes),
// the running applications and the workspace's opener of addresses. The table starts with launchd (pid 1)
// and this program (own_pid, "com.tandrel.desktop").

#include "platform/host_processes.hpp"
#include "platform/sim/core.hpp"
#include "platform/sim/world.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

class Processes : public Area, public HostProcesses {
public:
    explicit Processes(Core& core);

    // --- the world
    std::int32_t own_pid() const override;
    void add_process(Process process);  // replaces a process of the same pid
    void remove_process(std::int32_t pid);
    std::optional<Process> process(std::int32_t pid) const;
    std::vector<std::int32_t> process_ids() const;

    // The opener: a failure text makes every later open fail with it.
    void fail_opening(std::optional<std::string> message);
    std::vector<std::string> opened_urls() const;

    // --- the host's side of the platform calls
    int proc_pidinfo(std::int32_t pid, int flavor, void* buffer, int buffer_size) override;
    std::int32_t responsible_pid(std::int32_t pid) override;
    std::optional<std::optional<std::string>> running_application_with_pid(std::int32_t pid) override;
    std::vector<std::int32_t> running_applications_with_bundle_identifier(const std::string& bundle_id) override;
    Result<void> open_url(const std::string& address) override;

    // --- for the other areas, with the lock held
    const Process* find(std::int32_t pid) const;
    const std::vector<Process>& table() const { return processes_; }
    std::int32_t own_pid_locked() const { return own_pid_; }

    bool apply(const Action& action) override;

private:
    Core& core_;
    std::int32_t own_pid_;
    std::vector<Process> processes_;
    std::optional<std::string> opening_failure_;
    std::vector<std::string> opened_;
};

}  // namespace tandrel::platform::sim
