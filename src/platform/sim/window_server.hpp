#pragma once

// The simulated host's window server: the AppKit state of each native window and the Objective-C runtime's
// classes. Part of the host (`host->window_server()`); safe from any thread.
//
//   auto record = host->window_server().record(window->native_handle());
//   EXPECT_EQ(record->cls->name, "TandrelPanel");
//   EXPECT_EQ(record->collection_behavior, 273u);

#include "platform/host_native_windows.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tandrel::platform::sim {

class NativeWindows final : public HostNativeWindows {
public:
    // The record of a native window; none for one the server never saw, or whose window has gone.
    std::optional<NativeWindowRecord> record(void* native) const;

    std::optional<appkit::Class> allocate_class_pair(std::string_view superclass, std::string_view name) override;
    void register_class_pair(const appkit::Class& cls) override;
    std::optional<appkit::Class> get_class(std::string_view name) override;
    void with_window(void* native, const std::shared_ptr<void>& owner,
                     const std::function<void(NativeWindowRecord&)>& visit) override;

private:
    struct Entry {
        std::weak_ptr<void> owner;
        NativeWindowRecord record;
    };
    // The class every shell window starts with: the shell's NSWindow subclass with its "focusable" variable.
    appkit::Class shell_class_locked();

    mutable std::mutex mutex_;
    std::map<void*, Entry> windows_;
    std::map<std::string, appkit::Class, std::less<>> classes_;
    appkit::Class shell_class_;
};

}  // namespace tandrel::platform::sim
