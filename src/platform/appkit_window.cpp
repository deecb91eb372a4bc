// The window calls are the installed host's window server, carried out on the shell's windows.
#include "platform/appkit_window.hpp"

#include "platform/host.hpp"
#include "platform/host_native_windows.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

namespace tandrel::platform::appkit {
namespace {

// Looked up on each call and not kept, so window calls follow the host installed at that moment.
HostNativeWindows& server() { return installed_host()->native_windows(); }

// Reads or changes the record of a window under the server's lock.
template <typename F>
auto with_record(void* native, const std::shared_ptr<shell::Window>& window, F&& visit) {
    using R = std::invoke_result_t<F&, NativeWindowRecord&>;
    // A visitor without a result needs its own branch, since std::optional<void> does not exist.
    if constexpr (std::is_void_v<R>) {
        server().with_window(native, window, [&](NativeWindowRecord& record) { visit(record); });
    } else {
        // The optional carries the result out of the callback without needing a default
        // constructor. Reading it below relies on with_window() having run the visitor before it
        // returns.
        std::optional<R> out;
        server().with_window(native, window, [&](NativeWindowRecord& record) { out.emplace(visit(record)); });
        return std::move(*out);
    }
}

// Walks from the class up through its superclasses, and the nearest method wins, as in Objective-C
// dispatch. If a subclass lacks the selector and its parent answers false, the result is false; if
// no class in the chain has it, the result is `inherited`.
bool answers_yes(const Class& start, std::string_view selector, bool inherited) {
    for (auto cls = std::optional<Class>(start); cls && *cls; cls = (*cls)->superclass) {
        if (auto found = (*cls)->methods.find(selector); found != (*cls)->methods.end()) return found->second();
    }
    return inherited;
}

// A frame in points, top-left origin, of a screen: the monitor's pixels in its own scale.
struct FlippedScreen {
    double left, top, width, height, scale;
};

// Gives an empty list when the monitors cannot be read. A monitor of 2880x1800 pixels at scale 2
// becomes 1440x900 points.
std::vector<FlippedScreen> flipped_screens(const shell::AppHandle& app) {
    std::vector<FlippedScreen> out;
    auto monitors = app.available_monitors();
    if (!monitors) return out;
    std::vector<shell::Monitor> list = *monitors;
    // The primary monitor first, as NSScreen lists it.
    if (auto primary = app.primary_monitor(); primary && *primary) {
        auto at = std::find(list.begin(), list.end(), **primary);
        // Moves the primary to the front and keeps the order of the rest: A, P, B becomes P, A, B.
        // If it is unknown or not in the list, the first monitor listed takes its place in the
        // conversions below.
        if (at != list.end()) std::rotate(list.begin(), at, at + 1);
    }
    for (const auto& monitor : list) {
        // A scale of zero or less is read as 1, which keeps the divisions valid.
        const double s = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
        out.push_back({monitor.position.x / s, monitor.position.y / s, monitor.size.width / s,
                       monitor.size.height / s, s});
    }
    return out;
}

}  // namespace

std::vector<NSScreen> screens(const shell::AppHandle& app) {
    const auto flipped = flipped_screens(app);
    std::vector<NSScreen> out;
    if (flipped.empty()) return out;
    // AppKit measures y upwards from the bottom of the primary screen, so every screen is flipped
    // against the primary's height, not its own. With a primary 900 high, a screen at top 100 with
    // height 600 gets y = 900 - 100 - 600 = 200.
    const double primary_height = flipped.front().height;
    for (const auto& screen : flipped) {
        out.push_back({NSRect{screen.left, primary_height - screen.top - screen.height, screen.width, screen.height},
                       screen.scale});
    }
    return out;
}

bool is_main_thread(const shell::AppHandle& app) { return app.is_main_thread(); }

std::optional<Class> allocate_class_pair(std::string_view superclass, std::string_view name) {
    return server().allocate_class_pair(superclass, name);
}

// As in the Objective-C runtime, the instance layout is fixed once a class is registered, so a
// later addition is refused.
bool add_ivar(const Class& cls, std::string_view name, std::size_t size) {
    if (!cls || cls->registered) return false;
    cls->ivars.emplace_back(std::string(name), size);
    return true;
}

// An existing selector is not replaced: a second addition keeps the first method and returns
// false.
bool add_method(const Class& cls, std::string_view selector, BoolMethod method) {
    if (!cls || cls->registered) return false;
    return cls->methods.emplace(std::string(selector), method).second;
}

void register_class_pair(const Class& cls) {
    if (cls) server().register_class_pair(cls);
}

std::optional<Class> get_class(std::string_view name) { return server().get_class(name); }

// ---- NSWindow ----

NSWindow::NSWindow(shell::AppHandle app, std::shared_ptr<shell::Window> window)
    : app_(std::move(app)), window_(std::move(window)), native_(window_->native_handle()) {}

std::optional<NSWindow> NSWindow::of(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
    // The constructor dereferences the window, so null has to be ruled out before it runs.
    if (!window || window->native_handle() == nullptr) return std::nullopt;
    NSWindow ns(app, window);
    with_record(ns.native_, window, [](NativeWindowRecord&) {});
    return ns;
}

// A null class changes nothing and counts as success. Otherwise the record is changed first, and
// the shell is called after the server's lock is released.
Result<void> NSWindow::set_class(const Class& cls) {
    if (!cls) return ok();
    with_record(native_, window_, [&](NativeWindowRecord& record) { record.cls = cls; });
    // A window that can never become key never takes the focus, on any window system.
    const bool focusable = answers_yes(cls, "canBecomeKeyWindow", true);
    return window_->set_focusable(focusable);
}

std::string NSWindow::class_name() const {
    return with_record(native_, window_, [](NativeWindowRecord& record) { return record.cls->name; });
}

bool NSWindow::can_become_key_window() const {
    // Only the class handle is fetched under the lock. The walk up the superclasses, and the
    // method it may call, run after the lock is released.
    auto cls = with_record(native_, window_, [](NativeWindowRecord& record) { return record.cls; });
    return answers_yes(cls, "canBecomeKeyWindow", true);
}

bool NSWindow::can_become_main_window() const {
    auto cls = with_record(native_, window_, [](NativeWindowRecord& record) { return record.cls; });
    return answers_yes(cls, "canBecomeMainWindow", true);
}

bool NSWindow::has_ivar(std::string_view name) const {
    auto cls = with_record(native_, window_, [](NativeWindowRecord& record) { return record.cls; });
    // An instance also has the variables its superclasses declare, so the whole chain is searched.
    for (auto at = std::optional<Class>(cls); at && *at; at = (*at)->superclass) {
        for (const auto& [ivar, size] : (*at)->ivars) {
            if (ivar == name) return true;
        }
    }
    return false;
}

std::uint64_t NSWindow::style_mask() const {
    return with_record(native_, window_, [](NativeWindowRecord& record) { return record.style_mask; });
}

Result<void> NSWindow::set_style_mask(std::uint64_t mask) {
    // The record takes the mask before the shell is told, so style_mask() returns the new value
    // even if the shell call fails. The setters for collection behaviour and level work in the
    // same order.
    with_record(native_, window_, [&](NativeWindowRecord& record) { record.style_mask = mask; });
    // A panel that does not activate the application has no entry of its own in the taskbar.
    return window_->set_skip_taskbar((mask & NSWindowStyleMaskNonactivatingPanel) != 0);
}

void NSWindow::set_becomes_key_only_if_needed(bool value) {
    with_record(native_, window_,
                         [&](NativeWindowRecord& record) { record.becomes_key_only_if_needed = value; });
}

void NSWindow::set_hides_on_deactivate(bool value) {
    with_record(native_, window_, [&](NativeWindowRecord& record) { record.hides_on_deactivate = value; });
}

std::uint64_t NSWindow::collection_behavior() const {
    return with_record(native_, window_,
                                [](NativeWindowRecord& record) { return record.collection_behavior; });
}

Result<void> NSWindow::set_collection_behavior(std::uint64_t behavior) {
    with_record(native_, window_, [&](NativeWindowRecord& record) { record.collection_behavior = behavior; });
    // Only the all-spaces bit reaches the shell; the full value stays in the record for
    // collection_behavior().
    return window_->set_visible_on_all_workspaces((behavior & NSWindowCollectionBehaviorCanJoinAllSpaces) != 0);
}

std::int64_t NSWindow::level() const {
    return with_record(native_, window_, [](NativeWindowRecord& record) { return record.level; });
}

Result<void> NSWindow::set_level(std::int64_t level) {
    with_record(native_, window_, [&](NativeWindowRecord& record) { record.level = level; });
    // The shell is told only whether the window stays on top, so all levels above normal look
    // alike to it. The exact number is kept in the record.
    return window_->set_always_on_top(level > NSNormalWindowLevel);
}

Result<void> NSWindow::order_front_regardless() {
    with_record(native_, window_,
                         [](NativeWindowRecord& record) { record.orders.emplace_back("front regardless"); });
    // In front without activating the application: shown, never focused by this call.
    auto visible = window_->is_visible();
    // A failed visibility query counts as not visible, so show() is still tried.
    if (visible && *visible) return ok();
    return window_->show();
}

Result<void> NSWindow::order_back() {
    with_record(native_, window_, [](NativeWindowRecord& record) { record.orders.emplace_back("back"); });
    return window_->show_behind();
}

// Converts a frame in points with a bottom-left origin into a pixel position and an inner size.
// The request is recorded before any conversion, and `display` and `animate` go no further than
// that record.
Result<void> NSWindow::set_frame(NSRect frame, bool display, bool animate) {
    with_record(native_, window_, [&](NativeWindowRecord& record) {
        record.frames.push_back(FrameChange{frame, display, animate});
    });
    const auto flipped = flipped_screens(app_);
    // Without a screen there is neither a height to flip against nor a scale, so the call ends
    // with the record alone.
    if (flipped.empty()) return ok();
    // Back to the window system's pixels, in the scale of the screen the frame's top-left corner lies on.
    const double top = flipped.front().height - frame.y - frame.height;
    double scale = flipped.front().scale;
    for (const auto& screen : flipped) {
        // The ranges exclude their far edge, so a corner on the border between two screens belongs
        // to the one right of or below it. A corner on no screen keeps the first screen's scale.
        if (frame.x >= screen.left && frame.x < screen.left + screen.width && top >= screen.top &&
            top < screen.top + screen.height) {
            scale = screen.scale;
            break;
        }
    }
    const shell::PhysicalPosition position{static_cast<std::int32_t>(std::lround(frame.x * scale)),
                                           static_cast<std::int32_t>(std::lround(top * scale))};
    // The frame is the outer one; the shell sizes the inside, so the decorations are taken off first.
    double decoration_width = 0, decoration_height = 0;
    auto outer = window_->outer_size();
    auto inner = window_->inner_size();
    // If either size cannot be read, the decorations count as zero and the inner size becomes the
    // whole frame.
    if (outer && inner) {
        decoration_width = static_cast<double>(outer->width) - static_cast<double>(inner->width);
        decoration_height = static_cast<double>(outer->height) - static_cast<double>(inner->height);
    }
    // Decorations are measured in pixels, so they are subtracted in pixels before going back to
    // points: width 400 at scale 2 with 16 pixels of decoration gives (800 - 16) / 2 = 392. The
    // minimum of 1 covers frames smaller than their decorations.
    const shell::LogicalSize size{std::max(1.0, (frame.width * scale - decoration_width) / scale),
                                  std::max(1.0, (frame.height * scale - decoration_height) / scale)};
    // A failed move returns its error and skips the resize. If the resize fails instead, the
    // window has already moved.
    if (auto moved = window_->set_outer_position(position); !moved) return moved;
    return window_->set_inner_size(size);
}

}  // namespace tandrel::platform::appkit
