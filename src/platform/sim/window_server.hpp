#pragma once

// The simulated host's window server: the AppKit state of each native window (its class, style mask, key
// behaviour, collection behaviour, level, the frames it was given and the orderings asked of it) and the
// Objective-C runtime's classes. Process-wide, like the window server it stands for; safe from any thread.
//
//   auto record = sim::window_server().record(window->native_handle());
//   EXPECT_EQ(record->class_name, "TandrelPanel");
//   EXPECT_EQ(record->collection_behavior, 273u);

#include "platform/appkit_window.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::appkit {

struct ObjcClass {
    std::string name;
    std::optional<Class> superclass;
    std::vector<std::pair<std::string, std::size_t>> ivars;
    std::map<std::string, BoolMethod, std::less<>> methods;
    bool registered = false;
};

}  // namespace tandrel::platform::appkit

namespace tandrel::platform::sim {

struct FrameChange {
    appkit::NSRect frame;
    bool display = false;
    bool animate = false;
};

struct NativeWindowRecord {
    appkit::Class cls;
    std::uint64_t style_mask = 0;
    bool becomes_key_only_if_needed = false;
    bool hides_on_deactivate = false;
    std::uint64_t collection_behavior = 0;
    std::int64_t level = 0;
    std::vector<FrameChange> frames;    // every setFrame:display:animate:, in order
    std::vector<std::string> orders;    // "front regardless", "back", in order
};

class WindowServer {
public:
    // The record of a native window; none for one the server never saw, or whose window has gone.
    std::optional<NativeWindowRecord> record(void* native) const;

    // What NSWindow's calls use. `window` is the shell's window behind the native one: a record of a
    // window that has gone starts afresh when its address is reused.
    template <typename F>
    auto with_record(void* native, const std::shared_ptr<shell::Window>& window, F&& change) {
        std::lock_guard lock(mutex_);
        return change(entry_locked(native, window));
    }

    std::optional<appkit::Class> allocate_class(std::string_view superclass, std::string_view name);
    std::optional<appkit::Class> find_class(std::string_view name) const;
    void register_class(const appkit::Class& cls);

    // The class every shell window starts with: an NSWindow subclass with the shell's "focusable" variable.
    appkit::Class shell_window_class();

private:
    struct Entry {
        std::weak_ptr<shell::Window> window;
        NativeWindowRecord record;
    };
    NativeWindowRecord& entry_locked(void* native, const std::shared_ptr<shell::Window>& window);

    mutable std::mutex mutex_;
    std::map<void*, Entry> windows_;
    std::map<std::string, appkit::Class, std::less<>> classes_;
    appkit::Class shell_class_;
};

WindowServer& window_server();

}  // namespace tandrel::platform::sim
