/*
 * Turns one fresh reading of a permission's state into at most one action, carried out through the
 * services the caller supplies. No outcome is returned to the caller.
 */
#include "permissions/allow.hpp"

#include "permissions/platform.hpp"
#include "diagnostics/diagnostics.hpp"

#include <cstdio>
#include <string>

namespace tandrel::permissions {

namespace {

// Takes the permission by value because the detached task may outlive the call that started it.
// The resulting state is dropped.
runtime::Task<void> request_and_forget(Permission permission) {
    PermissionState state = co_await platform::request(permission);
    (void)state;
}

}  // namespace

void allow(const AllowServices& services, Permission permission) {
    switch (platform::current().of(permission)) {
        case PermissionState::Granted: return;
        case PermissionState::NotAsked: services.spawn_detached(request_and_forget(permission)); return;
        case PermissionState::Denied:
            if (auto opened = services.open_url(settings_address(permission)); !opened) {
                diagnostics::write("could not open System Settings: {}", opened.error().message);
            }
            return;
    }
}

}  // namespace tandrel::permissions
