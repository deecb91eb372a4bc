// The process table is the installed host's.
#include "platform/process_info.hpp"

#include "platform/host.hpp"
#include "platform/host_processes.hpp"

namespace tandrel::platform::process {

// This is the host's own_pid, which need not equal what getpid would return.
pid_t current_pid() { return installed_host()->processes().own_pid(); }

// The argument value is dropped; the host receives the buffer with its size, which must describe
// memory the caller owns.
int proc_pidinfo(pid_t pid, int flavor, std::uint64_t /*argument*/, void* buffer, int buffer_size) {
    return installed_host()->processes().proc_pidinfo(pid, flavor, buffer, buffer_size);
}

pid_t responsibility_get_pid_responsible_for_pid(pid_t pid) { return installed_host()->processes().responsible_pid(pid); }

}  // namespace tandrel::platform::process
