#pragma once

// The main window: the service's web application in a web view, labelled "main". Created at start-up
// (in front, behind the other applications, or hidden), shown again by the tray, the nub, a second launch
// and the system's reopen request; closing it only hides it. It hands the stored session to the page,
// keeps the time of its last focus change for the update policy, and refreshes the nub on every focus
// change. Its navigation and new-window policy follows `link_route`.
//
// Every operation may be called from any thread; the shell carries window work to the main thread. The
// navigation and window-event handlers run on the main thread.

#include "auth/handover.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "shell/app.hpp"
#include "shell/geometry.hpp"
#include "ui/link_route.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::ui::main_window {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view TITLE = "Tandrel";
inline constexpr shell::LogicalSize MIN_SIZE{960, 640};
inline constexpr shell::LogicalSize MAX_INITIAL_SIZE{1600, 1000};

enum class Reveal { Front, Behind, Hidden };

// The page marker: `data-shell="desktop"` on the document element, and Command+R or Control+R (neither
// Option nor Shift) reloads the page.
extern const std::string_view PAGE_MARKER_SCRIPT;

// From the primary monitor's work area: each side in points, times 0.92, rounded down, clamped to
// 960 x 640 .. 1600 x 1000; 960 x 640 without a monitor.
shell::LogicalSize initial_size(const std::optional<shell::Monitor>& primary);
// The outer top-left corner that centres `size` in the monitor's work area (halves rounded toward zero).
shell::PhysicalPosition centred(const shell::Monitor& monitor, shell::LogicalSize size);

// Creates the window on the web application's address and reveals it as asked.
Result<void> open(const shell::AppHandle& app, Reveal reveal);
// Creates it in front when it does not exist; otherwise un-minimises, shows and focuses it.
Result<void> show(const shell::AppHandle& app);

// Queries; a missing window or a failing query gives false. A hidden window is never focused.
bool is_focused(const shell::AppHandle& app);
bool is_visible(const shell::AppHandle& app);
bool is_minimized(const shell::AppHandle& app);

// The wall-clock time of the last focus change (or of the window's creation).
void note_focus_change(const shell::AppHandle& app);
std::optional<std::chrono::nanoseconds> since_focus_change(const shell::AppHandle& app);
// None when nothing was noted, or when `now` lies before the noted time (the wall clock went back).
std::optional<std::chrono::nanoseconds> elapsed_since(std::optional<UtcTime> noted, UtcTime now);

// The host of the web application's address, empty when it does not parse or has none.
std::string webapp_host();
// The origin that the session may be handed to (https, or http on loopback), or why not.
Result<auth::sign_in::WebOrigin> webapp_origin();

// The web application's settings page ("/settings" after the path without its trailing "/"), and its
// address with the query pair "newRecording=1" added.
Result<std::string> settings_address(std::string_view webapp_url);
Result<std::string> new_recording_address(std::string_view webapp_url);

Result<void> open_settings(const shell::AppHandle& app);
Result<void> open_new_recording(const shell::AppHandle& app);
// A page whose path contains "/recording/" goes back to the web application's address.
Result<void> leave_recording_page(const shell::AppHandle& app);
// After a sign-in: the tokens into the current page (only one of the web application's origin), then the
// page back to the web application's address, shown and focused.
Result<void> reload_signed_in(const shell::AppHandle& app);

// The web view's handlers.
bool on_navigation(const shell::AppHandle& app, const std::string& url);
shell::NewWindowResponse on_new_window(const shell::AppHandle& app, const std::string& url);
bool follow(const shell::AppHandle& app, link_route::Route route, const std::string& url);
void on_window_event(const shell::AppHandle& app, const shell::WindowEvent& event);

}  // namespace tandrel::ui::main_window
