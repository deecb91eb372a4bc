/*
 * Keeps the table of simulated processes and answers the host's process, application and
 * address-opening calls from it. Additions and removals go to the core as Spawn and Exit actions,
 * and apply is where the table really changes. Each platform call hands the core a Call describing
 * the request and a body that reads the table. The state is guarded by the core's mutex, so find
 * and apply are for callers that already hold it.
 */
#include "platform/sim/processes.hpp"

#include "platform/process_info.hpp"

#include <algorithm>
#include <cstring>

namespace tandrel::platform::sim {
namespace {

constexpr std::int32_t launchd_pid = 1;
constexpr std::int32_t own_pid_default = 500;
constexpr const char* own_bundle_id = "com.tandrel.desktop";

}  // namespace

// The table is filled before join, so the core never gets to know this area while it is empty.
// launchd's parent is 0, a pid that has no entry of its own.
Processes::Processes(Core& core) : core_(core), own_pid_(own_pid_default) {
    processes_.push_back(Process{launchd_pid, 0, std::nullopt, std::nullopt, false});
    processes_.push_back(Process{own_pid_, launchd_pid, std::nullopt, own_bundle_id, true});
    core_.join(*this);
}

// --- the world

std::int32_t Processes::own_pid() const {
    std::lock_guard lock(core_.mutex());
    return own_pid_;
}

void Processes::add_process(Process process) { core_.act(action::Spawn{std::move(process)}); }

void Processes::remove_process(std::int32_t pid) { core_.act(action::Exit{pid}); }

// Hands out a copy, because the pointer from find is good only while the lock is held.
std::optional<Process> Processes::process(std::int32_t pid) const {
    auto lock = core_.lock_now();
    if (const auto* found = find(pid)) return *found;
    return std::nullopt;
}

std::vector<std::int32_t> Processes::process_ids() const {
    auto lock = core_.lock_now();
    std::vector<std::int32_t> pids;
    for (const auto& p : processes_) pids.push_back(p.pid);
    return pids;
}

// The text stays in force for each later open; nullopt lets opens succeed again.
void Processes::fail_opening(std::optional<std::string> message) {
    std::lock_guard lock(core_.mutex());
    opening_failure_ = std::move(message);
}

std::vector<std::string> Processes::opened_urls() const {
    std::lock_guard lock(core_.mutex());
    return opened_;
}

// The pointer leads into processes_, so adding or erasing a process can leave it dangling. Use it
// before the lock is released and before the table changes; nullptr means the pid is unknown.
const Process* Processes::find(std::int32_t pid) const {
    auto it = std::find_if(processes_.begin(), processes_.end(), [pid](const Process& p) { return p.pid == pid; });
    return it == processes_.end() ? nullptr : &*it;
}

// The result tells whether the action is of a kind handled here, not whether the table changed: an
// Exit for an unknown pid is still true, while an action on a device or window is false.
bool Processes::apply(const Action& action) {
    if (const auto* spawn = std::get_if<action::Spawn>(&action)) {
        auto it = std::find_if(processes_.begin(), processes_.end(),
                               [&](const Process& p) { return p.pid == spawn->process.pid; });
        // Overwriting in place keeps pids unique and keeps the entry's position, which sets the
        // order of process_ids.
        if (it != processes_.end()) {
            *it = spawn->process;
        } else {
            processes_.push_back(spawn->process);
        }
        return true;
    }
    if (const auto* exit = std::get_if<action::Exit>(&action)) {
        auto it = std::find_if(processes_.begin(), processes_.end(),
                               [&](const Process& p) { return p.pid == exit->pid; });
        if (it == processes_.end()) return true;
        // The entry goes first, so find(pid) already answers nullptr when the other areas are
        // told. The pid is read from the action, not from the erased entry.
        processes_.erase(it);
        // What the process had elsewhere (its audio object, its windows) goes with it.
        core_.process_gone_locked(exit->pid);
        return true;
    }
    return false;
}

// --- the host's side of the platform calls

int Processes::proc_pidinfo(std::int32_t pid, int flavor, void* buffer, int buffer_size) {
    return core_.answer<int>(
        Call{Operation::proc_pidinfo, static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(flavor), 0, 0, {}},
        [&](Lock&, Call&) {
            // Every refusal is 0 and leaves the buffer untouched; a buffer that is too small is
            // not filled in part.
            if (flavor != process::pidinfo_bsd || buffer == nullptr || buffer_size < process::bsd_info_size) return 0;
            std::optional<std::int32_t> parent;
            // Pid 0 is answered without an entry so that a walk up the parents can end: from this
            // program it goes 500, 1, 0, and 0 is its own parent.
            if (pid == 0) {
                parent = 0;  // the kernel
            } else if (const auto* found = find(pid)) {
                parent = found->parent;
            }
            if (!parent) return 0;
            process::BsdInfo info;
            info.pid = static_cast<std::uint32_t>(pid);
            info.parent_pid = static_cast<std::uint32_t>(*parent);
            std::memcpy(buffer, &info, sizeof info);
            return process::bsd_info_size;
        });
}

std::int32_t Processes::responsible_pid(std::int32_t pid) {
    return core_.answer<std::int32_t>(Call{Operation::responsible_pid, static_cast<std::uint32_t>(pid), 0, 0, 0, {}},
                                      [&](Lock&, Call&) -> std::int32_t {
                                          if (pid == 0) return 0;
                                          // A process with no responsible process recorded answers
                                          // for itself, so asking about launchd gives 1. An
                                          // unknown pid gives -1.
                                          if (const auto* found = find(pid)) return found->responsible.value_or(pid);
                                          return -1;
                                      });
}

std::optional<std::optional<std::string>> Processes::running_application_with_pid(std::int32_t pid) {
    return core_.operate(Call{Operation::running_application_with_pid, static_cast<std::uint32_t>(pid), 0, 0, 0, {}},
                         [&](Lock&, Call& call) {
                             // The outer optional is empty when no application has this pid; the
                             // inner one is empty when the application runs but has no bundle id.
                             std::optional<std::optional<std::string>> answer;
                             if (const auto* found = find(pid); found != nullptr && found->application) {
                                 answer = found->bundle_id;
                             }
                             call.result = answer.has_value();
                             return answer;
                         });
}

std::vector<std::int32_t> Processes::running_applications_with_bundle_identifier(const std::string& bundle_id) {
    return core_.operate(Call{Operation::running_applications_with_bundle_identifier, 0, 0, 0, 0, bundle_id},
                         [&](Lock&, Call& call) {
                             std::vector<std::int32_t> pids;
                             for (const auto& p : processes_) {
                                 // An application without a bundle id matches no text, not even an
                                 // empty one, since an empty optional differs from every string.
                                 if (p.application && p.bundle_id == bundle_id) pids.push_back(p.pid);
                             }
                             call.result = static_cast<std::int64_t>(pids.size());
                             return pids;
                         });
}

Result<void> Processes::open_url(const std::string& address) {
    return core_.operate(Call{Operation::open_url, 0, 0, 0, 0, address}, [&](Lock&, Call& call) -> Result<void> {
        call.result = !opening_failure_.has_value();
        // The text is passed as an argument, so braces in it are not read as a format. A failed
        // open returns here and is not listed in opened_urls.
        if (opening_failure_) return fail("{}", *opening_failure_);
        opened_.push_back(address);
        return ok();
    });
}

}  // namespace tandrel::platform::sim
