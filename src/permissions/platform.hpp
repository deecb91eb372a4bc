#pragma once

// Reading and asking the system for the three permissions. `current` and `ask_*` are callable from any
// thread; `request` is a task of the asynchronous runtime. The system calls the completion blocks on
// threads of its own, possibly late, never or twice; at most one answer gets through.

#include "permissions/permission.hpp"
#include "platform/block.hpp"
#include "platform/privacy.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <optional>

namespace tandrel::permissions::platform {

// Raised just before each screen-recording request; never lowered while the process lives, so that an
// ungranted screen reads as refused once it was asked for in this run.
extern std::atomic<bool> SCREEN_REQUESTED;

States current();

// Asks for the permission and yields its state as read again afterwards (at once for the screen, whose
// request is not awaited).
runtime::Task<PermissionState> request(Permission permission);

// The system's answer, on a one-shot channel; none when nothing can be asked.
std::optional<runtime::OneshotReceiver<bool>> ask_microphone();
std::optional<runtime::OneshotReceiver<bool>> ask_system_audio();

// The completion block of both requests: the first call sends its flag, later calls do nothing, and a
// receiver that is gone is no fault.
::tandrel::platform::GrantBlock on_microphone_answer(runtime::OneshotSender<bool> sender);

namespace tcc {
struct EntryPoints {
    ::tandrel::platform::tcc::PreflightFunction preflight = nullptr;
    ::tandrel::platform::tcc::RequestFunction request = nullptr;
};
// The private consent framework's entry points, looked up once per process; none when the framework or
// either entry point cannot be found.
std::optional<EntryPoints> TCC();
}  // namespace tcc

// Forgets the two process-wide values, as a new process would start; for tests that show behaviour
// across a restart.
void forget_process_state_for_tests();

}  // namespace tandrel::permissions::platform
