#pragma once

// The main window beside the call for the time of a recording: docked at the right edge of its monitor's
// work area, at full height, floating over the call; and back where it was, exactly, when the recording
// ends. The recording engine keeps the `DockedForRecording` guard; dropping it undocks.
//
// `dock` and the guard's drop run on the recording engine's task; the native changes run on the main
// thread; `Docking`'s mutex is held only while the frame is read, stored or taken.

#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/geometry.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace tandrel::ui::dock {

inline constexpr double DOCK_WIDTH_SHARE = 0.315;
inline constexpr double DOCK_LEAST_WIDTH = 500;  // points
inline constexpr shell::LogicalSize RESTORED_MIN_SIZE{960, 640};

// A window's outer frame in physical pixels, origin at the top left of the primary screen.
struct Frame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The managed state: the main window's frame from before docking; none while it is not docked.
struct Docking {
    std::mutex mutex;
    std::optional<Frame> remembered;
};

// Registers an empty Docking (the start-up calls it; a second registration keeps the first).
void install(const shell::AppHandle& app);

Result<Frame> current_frame(const shell::Window& window);

// The docked frame on a monitor: the right edge of the work area at its full height, as wide as the
// larger of 31.5 % of it and 500 points, but no wider than the work area.
Frame docked_frame(const shell::Monitor& monitor);

class DockedForRecording {
public:
    // Docks the main window (unless it is in full screen) and always gives the guard.
    static DockedForRecording dock(const shell::AppHandle& app);

    DockedForRecording(DockedForRecording&& other) noexcept;
    DockedForRecording& operator=(DockedForRecording&&) = delete;
    ~DockedForRecording();

private:
    explicit DockedForRecording(shell::AppHandle app) : app_(std::move(app)) {}
    std::optional<shell::AppHandle> app_;
};

void dock_beside_call(const shell::AppHandle& app);
void undock(const shell::AppHandle& app);

}  // namespace tandrel::ui::dock
