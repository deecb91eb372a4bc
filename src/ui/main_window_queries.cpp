/*
 * Asks the shell afresh for every yes-or-no question about the main window, and keeps one piece of
 * state of its own: the wall-clock time of the last noted focus change. That time is registered
 * with the application on first use and guarded by a mutex. Until a change has been noted, no
 * elapsed time is given.
 */
#include "ui/main_window_queries.hpp"

#include "shell/app.hpp"

#include <mutex>

namespace tandrel::ui {
namespace {

// The last focus change of the application's main window, kept with the application.
struct LastFocusChange {
    std::mutex mutex;
    std::optional<runtime::UtcTime> at;
};

LastFocusChange& last_focus_change(const shell::AppHandle& app) {
    if (!app.try_state<LastFocusChange>()) (void)app.manage(std::make_shared<LastFocusChange>());  // first one wins
    return app.state<LastFocusChange>();
}

bool query(const shell::AppHandle& app, Result<bool> (shell::Window::*ask)() const) {
    auto window = app.window(MAIN_WINDOW);
    if (!window) return false;
    auto answer = ((*window).*ask)();
    return answer && *answer;
}

}  // namespace

bool main_window_is_focused(const shell::AppHandle& app) {
    return query(app, &shell::Window::is_visible) && query(app, &shell::Window::is_focused);
}

bool main_window_is_visible(const shell::AppHandle& app) { return query(app, &shell::Window::is_visible); }

bool main_window_is_minimized(const shell::AppHandle& app) { return query(app, &shell::Window::is_minimized); }

void note_main_window_focus_change(const shell::AppHandle& app) {
    auto& last = last_focus_change(app);
    const auto now = app.runtime().clock()->utc_now();
    std::lock_guard lock(last.mutex);
    last.at = now;
}

std::optional<runtime::Duration> since_main_window_focus_change(const shell::AppHandle& app) {
    auto& last = last_focus_change(app);
    const auto now = app.runtime().clock()->utc_now();
    std::lock_guard lock(last.mutex);
    // The clock is read before the lock is taken, so another thread may store a slightly later
    // time in between; that gives none as well, instead of a negative duration.
    if (!last.at || now < *last.at) return std::nullopt;
    return std::chrono::duration_cast<runtime::Duration>(now - *last.at);
}

}  // namespace tandrel::ui
