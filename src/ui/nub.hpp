#pragma once

// The nub: a small floating pill (window "nub", page "nub.html") that shows while a recording runs and the
// main window is not focused, with a pulsing dot and three live level bars. A click brings the main window
// back; a drag moves it, and the last place the user moved it to is saved in the settings 250 ms after
// the last move.
//
// `refresh` runs on whatever thread calls it (the recording engine's task, the main thread's window events)
// and reaches the window through the shell; the two counters are sequentially consistent atomics.

#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/geometry.hpp"
#include "ui/settings.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tandrel::ui::nub {

inline constexpr std::string_view NUB_WINDOW = "nub";
inline constexpr std::string_view NUB_LEVEL_EVENT = "nub-level";
inline constexpr shell::LogicalSize NUB_SIZE{46, 76};
inline constexpr auto SAVE_DELAY = std::chrono::milliseconds(250);

struct NubState {
    explicit NubState(std::filesystem::path dir) : app_dir(std::move(dir)) {}
    const std::filesystem::path app_dir;
    std::atomic<std::uint64_t> moves{0};
    std::atomic<bool> recording{false};

    // Where `refresh` last put the nub itself. The window system reports that move like any other; it is
    // not the user's and is never saved (a saved place on a display that is gone stays saved).
    std::mutex placed_mutex;
    std::optional<shell::PhysicalPosition> placed;
};

// The payload of "nub-level": {"system", "microphone", "paused"}.
struct NubLevel {
    float system = 0;
    float microphone = 0;
    bool paused = false;
};
nlohmann::ordered_json to_json(const NubLevel& level);

// Registers NubState (and an empty Docking, should the start-up not have yet), builds the hidden panel
// "nub" and turns it into a non-activating panel over every space. Fails when the application data folder
// cannot be resolved or the window cannot be built.
Result<void> install(const shell::AppHandle& app);

// Where the nub goes when it shows: the saved place, pulled back to fit, when it lies inside a monitor's
// work area; else the primary monitor's right edge with its top at 70 % of the free height; none without
// a primary monitor.
std::optional<shell::PhysicalPosition> place(const std::optional<ScreenPoint>& saved,
                                             const std::vector<shell::Monitor>& monitors,
                                             const std::optional<shell::Monitor>& primary);

void recording_started(const shell::AppHandle& app);
// The recording engine's end of the recording: the flag off (then `refresh`, which hides the nub).
void recording_stopped(const shell::AppHandle& app);
void refresh(const shell::AppHandle& app);
void show_levels(const shell::AppHandle& app, bool paused, float system, float microphone);
void remember_position(const shell::AppHandle& app, shell::PhysicalPosition position);
runtime::Task<void> remember_position_task(shell::AppHandle app, std::uint64_t token, shell::PhysicalPosition position);
void on_window_event(const shell::AppHandle& app, const shell::WindowEvent& event);

// The page command "nub_open": shows the main window. Main thread.
void nub_open(const shell::AppHandle& app);
// The dispatcher's share for the nub's command; false for any other command.
bool handle_nub_command(const shell::AppHandle& app, shell::PageCall& call);

}  // namespace tandrel::ui::nub
