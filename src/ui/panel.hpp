#pragma once

// The AppKit side of the floating panels and of the docking: the non-activating panel class that the prompt
// and the nub become, the window levels and collection behaviours, and moving a window to a frame in
// physical pixels, animated.
//
// The AppKit calls run on the main thread: the operations hand their work there through the shell (the
// panel conversion and `float_over_fullscreen` are called at set-up, on the main thread already). Inside
// the work a window without a native object is left alone.

#include "common/result.hpp"
#include "platform/appkit_window.hpp"
#include "shell/app.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tandrel::ui::dock {
struct Frame;
}

namespace tandrel::ui::panel {

inline constexpr std::string_view PANEL_CLASS = "TandrelPanel";
inline constexpr std::uint64_t BEHAVIOUR_OVER_FULLSCREEN = 273;  // all spaces, stationary, full-screen auxiliary
inline constexpr std::uint64_t BEHAVIOUR_BESIDE_CALL = 257;      // all spaces, full-screen auxiliary
inline constexpr std::uint64_t BEHAVIOUR_RELEASED = 0;
inline constexpr std::int64_t LEVEL_BESIDE_CALL = 3;
inline constexpr std::int64_t LEVEL_RELEASED = 0;

// The panel class, registered the first time it is asked for; the process stops with "the panel class is
// registered once" when the runtime refuses to make it.
platform::appkit::Class nonactivating_panel_class();
// What the panel answers to canBecomeKeyWindow and canBecomeMainWindow.
bool refuse();

void make_nonactivating_panel(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window);
void float_over_fullscreen(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window);
void show_beside_call(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window);
void show_behind_other_apps(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window);
void release_from_call(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window);
void animate_to(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window, const dock::Frame& frame);

// The move of `animate_to` itself, on the main thread (elsewhere it does nothing); `fallback_scale` is the
// window's scale read before, for a frame on no attached monitor.
void move_now(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window, const dock::Frame& frame,
              double fallback_scale);
// The window's scale factor, 1.0 when it cannot be read.
double window_scale(const std::shared_ptr<shell::Window>& window);

// Hands work to the main thread; prints "could not change the window: {}" when the shell refuses it.
void on_main_thread(const shell::AppHandle& app, std::function<void()> work);

// A physical frame (top-left origin of the primary screen) in AppKit's points (bottom-left origin), each
// coordinate divided by the scale of the monitor the frame lies on (the monitor holding its top-left
// corner, else the one it overlaps most, else `fallback_scale`); H is the primary screen's height in points.
platform::appkit::NSRect points_frame(const dock::Frame& frame, const std::vector<shell::Monitor>& monitors,
                                      double primary_height_points, double fallback_scale);

}  // namespace tandrel::ui::panel
