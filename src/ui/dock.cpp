/*
 * Moves the main window to the right edge of its monitor for a recording and puts it back
 * afterwards. Docking remembers the window's frame, lifts its minimum size and starts the
 * animation; undocking takes the remembered frame and does nothing if there is none. The guard
 * calls both, and a failed step ends in a diagnostic instead of reaching the guard's owner.
 */
#include "ui/dock.hpp"

#include "diagnostics/diagnostics.hpp"
#include "ui/main_window.hpp"
#include "ui/panel.hpp"

#include <algorithm>
#include <cmath>

namespace tandrel::ui::dock {
namespace {

// The steps of docking that can fail; a failure skips the rest.
Result<void> dock_steps(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
    auto fullscreen = window->is_fullscreen();
    if (!fullscreen) return std::move(fullscreen).error();
    // A full-screen window is left alone, and no frame is remembered for it.
    if (*fullscreen) return ok();

    auto current = window->current_monitor();
    auto primary = app.primary_monitor();
    if (!current) return std::move(current).error();
    if (!primary) return std::move(primary).error();
    // The primary monitor stands in when the window is on none; with neither, docking is skipped
    // without an error.
    const std::optional<shell::Monitor> monitor = *current ? *current : *primary;
    if (!monitor) return ok();

    {
        auto& docking = app.state<Docking>();
        std::lock_guard lock(docking.mutex);
        // Docking twice keeps the first frame; otherwise the docked frame would replace the one to
        // go back to.
        if (!docking.remembered) {
            auto frame = current_frame(*window);
            if (!frame) return std::move(frame).error();
            docking.remembered = *frame;
        }
    }

    const Frame target = docked_frame(*monitor);
    if (auto done = window->unmaximize(); !done) return done;
    // Lifted before the animation, because the docked width can be below the 960 points that
    // undock sets again.
    if (auto done = window->set_min_inner_size(std::nullopt); !done) return done;
    panel::show_beside_call(app, window);
    panel::animate_to(app, window, target);
    return ok();
}

}  // namespace

void install(const shell::AppHandle& app) { app.manage(std::make_shared<Docking>()); }

Result<Frame> current_frame(const shell::Window& window) {
    auto position = window.outer_position();
    if (!position) return std::move(position).error();
    auto size = window.outer_size();
    if (!size) return std::move(size).error();
    return Frame{position->x, position->y, size->width, size->height};
}

Frame docked_frame(const shell::Monitor& monitor) {
    const auto& area = monitor.work_area;
    const auto share = static_cast<std::uint32_t>(std::lround(DOCK_WIDTH_SHARE * area.size.width));
    const auto least = static_cast<std::uint32_t>(std::lround(DOCK_LEAST_WIDTH * monitor.scale_factor));
    // A work area 2560 pixels wide at scale 2 gives a share of 806 and a least width of 1000, so
    // 1000 is used; at 3840 pixels the share of 1210 wins.
    const std::uint32_t width = std::min(area.size.width, std::max(share, least));
    // Summed in 64 bits, because x is negative on a monitor left of the primary one: -2560 + 2560
    // - 1000 gives -1000.
    return Frame{static_cast<std::int32_t>(area.position.x + static_cast<std::int64_t>(area.size.width) - width),
                 area.position.y, width, area.size.height};
}

void dock_beside_call(const shell::AppHandle& app) {
    auto window = app.window(main_window::MAIN_WINDOW);
    if (!window) return;
    if (auto docked = dock_steps(app, window); !docked) {
        diagnostics::write("could not move the window beside the call: {}", docked.error());
    }
}

void undock(const shell::AppHandle& app) {
    auto window = app.window(main_window::MAIN_WINDOW);
    if (!window) return;
    std::optional<Frame> frame;
    {
        auto& docking = app.state<Docking>();
        std::lock_guard lock(docking.mutex);
        // Taking and clearing the frame in one step makes a second undock return early and lets
        // the next docking remember a new frame.
        frame = std::exchange(docking.remembered, std::nullopt);
    }
    if (!frame) return;
    panel::release_from_call(app, window);
    const double scale = panel::window_scale(window);
    panel::on_main_thread(app, [app, window, frame = *frame, scale] {
        // The window moves while it still has no minimum size; setting the minimum first would
        // apply it to the narrow docked window.
        panel::move_now(app, window, frame, scale);
        if (auto restored = window->set_min_inner_size(RESTORED_MIN_SIZE); !restored) {
            diagnostics::write("could not restore the window's minimum size: {}", restored.error());
        }
    });
}

DockedForRecording DockedForRecording::dock(const shell::AppHandle& app) {
    dock_beside_call(app);
    return DockedForRecording(app);
}

// A plain move would leave the other optional engaged, and its destructor would then undock as
// well.
DockedForRecording::DockedForRecording(DockedForRecording&& other) noexcept : app_(std::exchange(other.app_, std::nullopt)) {}

DockedForRecording::~DockedForRecording() {
    if (app_) undock(*app_);
}

}  // namespace tandrel::ui::dock
