// On this system the process table is the simulated host's.
#include "platform/process_info.hpp"

#include "platform/sim/host.hpp"

namespace tandrel::platform::process {

pid_t current_pid() { return sim::installed()->own_pid(); }

int proc_pidinfo(pid_t pid, int flavor, std::uint64_t /*argument*/, void* buffer, int buffer_size) {
    return sim::installed()->proc_pidinfo(pid, flavor, buffer, buffer_size);
}

pid_t responsibility_get_pid_responsible_for_pid(pid_t pid) { return sim::installed()->responsible_pid(pid); }

}  // namespace tandrel::platform::process
