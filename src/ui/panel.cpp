/*
 * Applies AppKit settings to the shell's windows: it turns a window into a panel that refuses the
 * keyboard focus, changes its level and collection behaviour, orders it and moves it. The panel
 * conversion and `float_over_fullscreen` act directly on the calling thread, while the other
 * window changes are queued for the main thread and look up the native window when they run. For a
 * move, `animate_to` reads the scale, `move_now` gathers the screens and `points_frame` converts
 * pixels to points. Failures are logged and not returned to the caller.
 */
#include "ui/panel.hpp"

#include "diagnostics/diagnostics.hpp"
#include "ui/dock.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tandrel::ui::panel {
namespace {

using platform::appkit::NSWindow;

// Prints a failed change of the window system; the change is left as far as it came.
void note(const Result<void>& done) {
    if (!done) diagnostics::write("could not change the window: {}", done.error());
}

bool contains(const shell::Monitor& monitor, std::int64_t x, std::int64_t y) {
    return x >= monitor.position.x && x < monitor.position.x + static_cast<std::int64_t>(monitor.size.width) &&
           y >= monitor.position.y && y < monitor.position.y + static_cast<std::int64_t>(monitor.size.height);
}

std::int64_t overlap(const shell::Monitor& monitor, const dock::Frame& frame) {
    const auto left = std::max<std::int64_t>(monitor.position.x, frame.x);
    const auto right = std::min<std::int64_t>(monitor.position.x + static_cast<std::int64_t>(monitor.size.width),
                                              frame.x + static_cast<std::int64_t>(frame.width));
    const auto top = std::max<std::int64_t>(monitor.position.y, frame.y);
    const auto bottom = std::min<std::int64_t>(monitor.position.y + static_cast<std::int64_t>(monitor.size.height),
                                               frame.y + static_cast<std::int64_t>(frame.height));
    // Frames that merely touch share no area. The test also keeps two negative sides, from a frame
    // lying diagonally off the monitor, from multiplying into a positive overlap.
    if (right <= left || bottom <= top) return 0;
    return (right - left) * (bottom - top);
}


}  // namespace

bool refuse() { return false; }

double window_scale(const std::shared_ptr<shell::Window>& window) {
    auto scale = window->scale_factor();
    // The scale later serves as a divisor, so zero and negative values are replaced as well as a
    // failed reading.
    return scale && *scale > 0 ? *scale : 1.0;
}


platform::appkit::Class nonactivating_panel_class() {
    static std::once_flag once;
    static platform::appkit::Class made;
    // The Objective-C runtime accepts a class name once per process, so every converted window
    // shares this one class, and threads that ask at the same time wait for the first to finish.
    std::call_once(once, [] {
        auto cls = platform::appkit::allocate_class_pair("NSPanel", PANEL_CLASS);
        if (!cls) {
            diagnostics::write("the panel class is registered once");
            std::abort();
        }
        // The shell's own window code reads this variable on its windows; converted ones must still carry it.
        platform::appkit::add_ivar(*cls, "focusable", 1);
        platform::appkit::add_method(*cls, "canBecomeKeyWindow", &refuse);
        platform::appkit::add_method(*cls, "canBecomeMainWindow", &refuse);
        // Instance variables can be added only between allocation and registration, so this step
        // comes after them.
        platform::appkit::register_class_pair(*cls);
        made = *cls;
    });
    return made;
}

void make_nonactivating_panel(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
    auto ns = NSWindow::of(app, window);
    if (!ns) return;
    note(ns->set_class(nonactivating_panel_class()));
    // The class is changed first because the non-activating style belongs to NSPanel and its
    // subclasses. The bit is added to the current mask, which keeps the window's other styles.
    note(ns->set_style_mask(ns->style_mask() | platform::appkit::NSWindowStyleMaskNonactivatingPanel));
    ns->set_becomes_key_only_if_needed(true);
    // A panel can hide itself when its application is deactivated; this one has to stay visible
    // over other applications.
    ns->set_hides_on_deactivate(false);
}

void float_over_fullscreen(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
    auto ns = NSWindow::of(app, window);
    if (!ns) return;
    note(ns->set_collection_behavior(BEHAVIOUR_OVER_FULLSCREEN));
}

void on_main_thread(const shell::AppHandle& app, std::function<void()> work) {
    auto handed = app.run_on_main_thread(std::move(work));
    if (!handed) diagnostics::write("could not change the window: {}", handed.error());
}

void show_beside_call(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
    // The handle and the shared pointer are copied into the work, which keeps the window object
    // alive if the work runs after this function has returned.
    on_main_thread(app, [app, window] {
        auto ns = NSWindow::of(app, window);
        if (!ns) return;
        note(ns->set_level(LEVEL_BESIDE_CALL));
        note(ns->set_collection_behavior(BEHAVIOUR_BESIDE_CALL));
        // Comes last, so the window already has its level and behaviour when it moves forward. It
        // does so even while the application is not the active one, and without activating it.
        note(ns->order_front_regardless());
    });
}

void show_behind_other_apps(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
    on_main_thread(app, [app, window] {
        auto ns = NSWindow::of(app, window);
        if (!ns) return;
        note(ns->order_back());
    });
}

// Sets the fixed released values, not the ones the window had before `show_beside_call`, and
// leaves its place in the window order to the system.
void release_from_call(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
    on_main_thread(app, [app, window] {
        auto ns = NSWindow::of(app, window);
        if (!ns) return;
        note(ns->set_level(LEVEL_RELEASED));
        note(ns->set_collection_behavior(BEHAVIOUR_RELEASED));
    });
}

void animate_to(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window, const dock::Frame& frame) {
    const double scale = window_scale(window);
    on_main_thread(app, [app, window, frame, scale] { move_now(app, window, frame, scale); });
}

void move_now(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window, const dock::Frame& frame,
              double fallback_scale) {
    if (!platform::appkit::is_main_thread(app)) return;
    const auto screens = platform::appkit::screens(app);
    if (screens.empty()) return;
    auto ns = NSWindow::of(app, window);
    if (!ns) return;
    std::vector<shell::Monitor> monitors;
    // When the monitors cannot be listed, the list stays empty and the conversion uses the
    // fallback scale.
    if (auto listed = app.available_monitors()) monitors = *listed;
    // The first screen in AppKit's list has its corner at the origin of the coordinate system, so
    // its height is the one that flips the y axis, even for a frame on another screen.
    const auto target = points_frame(frame, monitors, screens.front().frame.height, fallback_scale);
    note(ns->set_frame(target, true, true));
}


platform::appkit::NSRect points_frame(const dock::Frame& frame, const std::vector<shell::Monitor>& monitors,
                                      double primary_height_points, double fallback_scale) {
    double scale = fallback_scale > 0 ? fallback_scale : 1.0;
    const shell::Monitor* on = nullptr;
    for (const auto& monitor : monitors) {
        if (contains(monitor, frame.x, frame.y)) {
            on = &monitor;
            break;
        }
    }
    if (!on) {
        // Starting at zero with a strict comparison means that a monitor without any overlap is
        // not chosen, and that of two equal overlaps the first listed wins.
        std::int64_t best = 0;
        for (const auto& monitor : monitors) {
            if (auto shared = overlap(monitor, frame); shared > best) {
                best = shared;
                on = &monitor;
            }
        }
    }
    if (on && on->scale_factor > 0) scale = on->scale_factor;
    const double width = frame.width / scale;
    const double height = frame.height / scale;
    // AppKit places a window by its bottom-left corner, so the height is subtracted as well. With
    // scale 2 and a primary height of 900 points, a frame at (200, 100) of 800 x 600 pixels
    // becomes 400 x 300 points at x = 100 and y = 900 - 50 - 300 = 550.
    return {frame.x / scale, primary_height_points - frame.y / scale - height, width, height};
}

}  // namespace tandrel::ui::panel
