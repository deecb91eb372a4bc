#pragma once

// Process information: this process's id, a process's BSD record (for its parent) and the process that
// the system holds responsible for another (an application for its helpers).

#include <cstdint>

namespace tandrel::platform::process {

using pid_t = std::int32_t;

// The BSD-information flavour of proc_pidinfo and the size of its record.
inline constexpr int pidinfo_bsd = 3;
inline constexpr int bsd_info_size = 136;

struct BsdInfo {
    std::uint32_t flags = 0;
    std::uint32_t status = 0;
    std::uint32_t exit_status = 0;
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::uint8_t rest[bsd_info_size - 20] = {};
};
static_assert(sizeof(BsdInfo) == bsd_info_size);

pid_t current_pid();

// Fills `buffer` with the record of `flavor` for `pid` and answers the bytes written; 0 when there is no
// such process, the flavour is unknown or the buffer is too small.
int proc_pidinfo(pid_t pid, int flavor, std::uint64_t argument, void* buffer, int buffer_size);

// The responsible process of `pid`: the pid itself when nothing else is, -1 when there is no such process.
pid_t responsibility_get_pid_responsible_for_pid(pid_t pid);

}  // namespace tandrel::platform::process
