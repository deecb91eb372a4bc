#pragma once

// The menu-bar icon and its menu, a managed state for the life of the process. The menu is rebuilt whole
// from three values whenever one changes: the view, the failed-recordings flag and the update state.
//
// Lives on the main thread: every change runs there (a caller on another thread waits, as it would for
// the shell to apply the menu anyway), so changes never interleave and the menu on the icon always matches
// the values stored last. The three values also sit in their own locked cells, so that `view()` and
// `updates()` answer from any thread and the menu handler reads the view without going through the state.

#include "common/result.hpp"
#include "shell/app.hpp"
#include "ui/tray_menu.hpp"
#include "ui/tray_view.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tandrel::ui {

namespace detail {
template <typename T>
class Cell {
public:
    explicit Cell(T value) : value_(std::move(value)) {}
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void put(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};
}  // namespace detail

class TrayState {
public:
    // Creates the icon (id "main", template image, tooltip "Tandrel") with the first menu and its handler.
    static Result<std::shared_ptr<TrayState>> install(const shell::AppHandle& app, TrayView initial);

    // Rebuilds the menu for `view`; the view is stored only when the menu was set.
    Result<void> set(TrayView view);
    // The same, but only while the stored view is still `expected`: answers false (and changes nothing)
    // when someone else changed the view since the caller read it.
    Result<bool> replace(const TrayView& expected, TrayView view);
    // Stores the flag first, then rebuilds; a failed rebuild keeps the new flag.
    Result<void> set_failed(bool failed);
    // Stores the state first, then rebuilds: a failed rebuild must not leave a "Checking" state behind,
    // since the update check refuses to start while one is shown.
    Result<void> set_updates(UpdateState state);

    TrayView view() const { return view_->get(); }
    UpdateState updates() const { return updates_->get(); }
    bool failed() const { return failed_->get(); }

    TrayState(shell::AppHandle app, std::shared_ptr<shell::TrayIcon> icon,
              std::shared_ptr<detail::Cell<TrayView>> view);

private:
    Result<void> apply(const TrayView& view, bool failed, const UpdateState& updates);
    template <typename F>
    auto on_main(F&& work) const;

    shell::AppHandle app_;
    std::shared_ptr<shell::TrayIcon> icon_;
    std::shared_ptr<detail::Cell<TrayView>> view_;
    std::shared_ptr<detail::Cell<bool>> failed_;
    std::shared_ptr<detail::Cell<UpdateState>> updates_;
};

// What the menu's items ask of parts of the program that live elsewhere (the main window, sign-in,
// updates, the recording engine, the quit path). Registered as a managed state by whoever provides them; an
// action nobody provided does nothing, except "quit", which then exits at once.
struct TrayActions {
    std::function<Result<void>(const shell::AppHandle&)> show_window;
    std::function<Result<void>(const shell::AppHandle&)> open_new_recording;
    std::function<Result<void>(const shell::AppHandle&)> open_settings;
    std::function<void(const shell::AppHandle&)> sign_in;
    std::function<void(const shell::AppHandle&)> check_updates;
    // Quits at once when nothing records, otherwise asks the user.
    std::function<void(const shell::AppHandle&)> request_quit;
};

// The menu's click handler (main thread); `view` is the tray's own view cell. Unknown ids are ignored.
void on_menu_event(const shell::AppHandle& app, const detail::Cell<TrayView>& view, const std::string& id);

// Hands the view to the tray, printing "could not update the menu: {}" on failure.
void set_tray(const shell::AppHandle& app, TrayView view);

}  // namespace tandrel::ui
