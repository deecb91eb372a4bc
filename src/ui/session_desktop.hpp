#pragma once

// What the browser sign-in and the sign-out ask of the desktop interface (the tray, the main window, an
// upload pass), the main window's page commands, and the tray items that reach the main window and the
// sign-in.

#include "auth/sign_in.hpp"
#include "shell/app.hpp"
#include "ui/tray.hpp"

namespace tandrel::ui {

class SessionDesktopInterface final : public auth::sign_in::SessionDesktop {
public:
    explicit SessionDesktopInterface(shell::AppHandle app) : app_(std::move(app)) {}

    // The idle view, except over a recording's or finishing view: a sign-in that completes while a
    // recording runs must not take the tray's "Stop recording" away (the tray settles after the recording).
    Result<void> show_signed_in() override;
    Result<void> reload_signed_in() override;
    void run_upload_pass() override;
    // The signed-out view from the idle view or a detected call's; any other view stays.
    Result<void> show_signed_out() override;

private:
    shell::AppHandle app_;
    // Replaces the tray's view by `next(view)` unless that gives none; retried when the view changed between
    // the read and the write.
    template <typename Next>
    Result<void> replace_view(Next next);
};

// Registers the interface for the sign-in and the sign-out (a second registration keeps the first).
void install_session_desktop(const shell::AppHandle& app);

// The dispatcher's share for the main window's "desktop_sign_out"; false for any other command.
bool handle_session_command(const shell::AppHandle& app, shell::PageCall& call);

// The tray's "Open Tandrel", "New recording", "Settings" and "Sign in"; the start-up adds the update check
// and the quit path before it registers them.
TrayActions main_window_tray_actions();

}  // namespace tandrel::ui
