#pragma once

// What the prompt's "allow" and a refused manual start do for a missing permission: nothing when it is
// granted, the system's request (in a detached task) when it was never asked, and the System Settings
// pane when it was refused.

#include "common/result.hpp"
#include "permissions/permission.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <string_view>

namespace tandrel::permissions {

struct AllowServices {
    // Opens an address with the system's default handler (the shell's opener).
    std::function<Result<void>(std::string_view address)> open_url;
    // Starts a task on the asynchronous runtime and forgets it.
    std::function<void(runtime::Task<void> task)> spawn_detached;
};

void allow(const AllowServices& services, Permission permission);

}  // namespace tandrel::permissions
