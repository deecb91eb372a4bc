#include "platform/sim/host.hpp"

#include "platform/workspace.hpp"

namespace tandrel::platform::sim {

Host::Host(std::shared_ptr<runtime::Clock> clock)
    : Core(std::move(clock)),
      Processes(static_cast<Core&>(*this)),
      AudioObjects(static_cast<Core&>(*this), static_cast<Processes&>(*this)),
      Windows(static_cast<Core&>(*this)),
      Permissions(static_cast<Core&>(*this)),
      media_(*this, *this, *this, *this, *this) {}

// Blocks the system still keeps are let go of with the areas, as when the process ends; nothing may call
// back into this host while it goes.
Host::~Host() = default;

void Host::will_sleep() { appkit::workspace_notification_center().post(appkit::NSWorkspaceWillSleepNotification); }

void Host::will_power_off() {
    appkit::workspace_notification_center().post(appkit::NSWorkspaceWillPowerOffNotification);
}

std::shared_ptr<Host> installed() { return std::dynamic_pointer_cast<Host>(installed_host()); }

}  // namespace tandrel::platform::sim
