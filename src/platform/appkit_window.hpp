#pragma once

// Our stand-in for the AppKit window calls of the floating panels and the docking: the Objective-C runtime's
// class registration and `object_setClass`, `NSWindow`'s style mask, level, collection behaviour, ordering
// and frame, and `NSScreen`'s list. The code calls these as it would on macOS.
//
// On this system the simulated host answers them (`platform/sim/window_server.hpp`): it keeps each native
// window's AppKit state for tests to read and carries it out on the shell's window with the window
// system's own means: a panel that can never become key is never focused, a non-activating one stays out of
// the taskbar, joining all spaces shows it on every workspace, a level above normal keeps it above, and a
// frame in points (origin at the bottom left of the primary screen) becomes the outer position and size in
// the pixels of the screen it lies on.
//
// Every call belongs on the main thread, as AppKit's do; the callers hand their work there.

#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::platform::appkit {

inline constexpr std::uint64_t NSWindowStyleMaskNonactivatingPanel = 1ULL << 7;

inline constexpr std::uint64_t NSWindowCollectionBehaviorDefault = 0;
inline constexpr std::uint64_t NSWindowCollectionBehaviorCanJoinAllSpaces = 1ULL << 0;
inline constexpr std::uint64_t NSWindowCollectionBehaviorStationary = 1ULL << 4;
inline constexpr std::uint64_t NSWindowCollectionBehaviorFullScreenAuxiliary = 1ULL << 8;

inline constexpr std::int64_t NSNormalWindowLevel = 0;
inline constexpr std::int64_t NSFloatingWindowLevel = 3;

// Points; the origin is the bottom-left corner of the primary screen, y grows upwards.
struct NSRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const NSRect&, const NSRect&) = default;
};

struct NSScreen {
    NSRect frame;
    double backing_scale_factor = 1.0;
};

// NSScreen.screens: the primary screen first, whose frame's origin is (0, 0).
std::vector<NSScreen> screens(const shell::AppHandle& app);

// NSThread.isMainThread.
bool is_main_thread(const shell::AppHandle& app);

// ---- the Objective-C runtime --------------------------------------------------------------------------

// A class made at run time: its name, superclass, instance variables and the BOOL methods it overrides.
struct ObjcClass;
using Class = std::shared_ptr<ObjcClass>;
using BoolMethod = bool (*)();

// objc_allocateClassPair: none when a class of that name exists already.
std::optional<Class> allocate_class_pair(std::string_view superclass, std::string_view name);
// class_addIvar (size in bytes) and class_addMethod, before the class is registered.
bool add_ivar(const Class& cls, std::string_view name, std::size_t size);
bool add_method(const Class& cls, std::string_view selector, BoolMethod method);
// objc_registerClassPair.
void register_class_pair(const Class& cls);
// objc_getClass: a registered class, or none.
std::optional<Class> get_class(std::string_view name);

// ---- NSWindow -----------------------------------------------------------------------------------------

class NSWindow {
public:
    // The window of a shell window's native view; none when the view has no native object.
    static std::optional<NSWindow> of(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window);

    void* native() const { return native_; }

    // object_setClass, and what the class answers.
    Result<void> set_class(const Class& cls);
    std::string class_name() const;
    bool can_become_key_window() const;
    bool can_become_main_window() const;
    // The instance variable of that name exists in the window's class (or a superclass it was given).
    bool has_ivar(std::string_view name) const;

    std::uint64_t style_mask() const;
    Result<void> set_style_mask(std::uint64_t mask);
    void set_becomes_key_only_if_needed(bool value);
    void set_hides_on_deactivate(bool value);

    std::uint64_t collection_behavior() const;
    Result<void> set_collection_behavior(std::uint64_t behavior);
    std::int64_t level() const;
    Result<void> set_level(std::int64_t level);

    Result<void> order_front_regardless();
    Result<void> order_back();

    // setFrame:display:animate:.
    Result<void> set_frame(NSRect frame, bool display, bool animate);

private:
    NSWindow(shell::AppHandle app, std::shared_ptr<shell::Window> window);
    shell::AppHandle app_;
    std::shared_ptr<shell::Window> window_;
    void* native_;
};

}  // namespace tandrel::platform::appkit
