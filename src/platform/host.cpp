/*
 * Keeps one process-wide host behind a mutex. Each installation swaps its host in and remembers
 * the one before, so nested installations must end in reverse order for the right host to come
 * back.
 */
#include "platform/host.hpp"

#include "diagnostics/diagnostics.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace tandrel::platform {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<Host> host;
};

Slot& slot() {
    static Slot installed;
    return installed;
}

}  // namespace

std::shared_ptr<Host> installed_host() {
    auto& installed = slot();
    std::shared_ptr<Host> host;
    {
        std::lock_guard lock(installed.mutex);
        // The copy taken under the lock keeps the host alive for the caller even if it is
        // uninstalled meanwhile.
        host = installed.host;
    }
    if (!host) {
        diagnostics::write("platform: no host is installed");
        std::abort();
    }
    return host;
}

HostInstallation::HostInstallation(std::shared_ptr<Host> host) {
    auto& installed = slot();
    std::lock_guard lock(installed.mutex);
    previous_ = std::exchange(installed.host, std::move(host));
}

HostInstallation::~HostInstallation() {
    std::shared_ptr<Host> leaving;  // released outside the lock: a host's destructor lets go of blocks
    auto& installed = slot();
    std::lock_guard lock(installed.mutex);
    leaving = std::exchange(installed.host, std::move(previous_));
}

}  // namespace tandrel::platform
