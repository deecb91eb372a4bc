#pragma once

// The shared workspace's notification centre: the machine announcing that it will sleep or power off.
// Observers are added for a notification name, with no object and no queue, so a block runs on the thread
// that posts the notification. The simulated host posts them (tests, the demo); on a Linux desktop the
// login manager's signals do (`logind.hpp`).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tandrel::platform::appkit {

inline constexpr std::string_view NSWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr std::string_view NSWorkspaceWillPowerOffNotification = "NSWorkspaceWillPowerOffNotification";

using ObserverToken = std::uint64_t;

class NotificationCenter {
public:
    // addObserverForName:object:queue:usingBlock: with object and queue nil.
    ObserverToken add_observer(std::string name, std::function<void()> block);
    // removeObserver:
    void remove_observer(ObserverToken token);
    // postNotificationName:object: — runs the blocks observing `name` on this thread, in the order they were
    // added, with no lock held (a block may add or remove observers).
    void post(std::string_view name);
};

// NSWorkspace.sharedWorkspace.notificationCenter
NotificationCenter& workspace_notification_center();

}  // namespace tandrel::platform::appkit
