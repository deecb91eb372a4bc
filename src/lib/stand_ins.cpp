/*
 * Creates the main window or brings the existing one forward, finding it again by its label. The
 * nub's open and the tray's show action both go through show_main_window, so neither makes a
 * second window while the first is registered. Signing out touches only the token store and the
 * tray. The docking, nub and update steps change nothing, and install_nub answers success.
 */
#include "lib/stand_ins.hpp"

#include "auth/tokens.hpp"
#include "config/webapp_url.hpp"
#include "diagnostics/diagnostics.hpp"
#include "recorder/quit.hpp"
#include "ui/tray.hpp"

namespace tandrel::lib {

Result<void> open_main_window(const shell::AppHandle& app, Reveal reveal) {
    shell::WindowOptions options;
    options.label = kMainWindow;
    options.page = shell::RemotePage{config::webapp_url()};
    options.title = app.package().product_name;
    options.inner_size = shell::LogicalSize{1200, 800};
    options.center = true;
    // Front gives a visible, focused window, Behind a visible one without focus, and Hidden
    // neither.
    options.visible = reveal != Reveal::Hidden;
    options.focused = reveal == Reveal::Front;
    auto window = app.create_window(std::move(options));
    if (!window) return Failure{window.error()};
    return ok();
}

Result<void> show_main_window(const shell::AppHandle& app) {
    auto window = app.window(kMainWindow);
    // Creation in Front mode already asks for a visible, focused window, so the steps below are
    // skipped.
    if (!window) return open_main_window(app, Reveal::Front);
    if (auto done = window->unminimize(); !done) return done;
    if (auto done = window->show(); !done) return done;
    return window->set_focus();
}

void nub_open(const shell::AppHandle& app) {
    if (auto shown = show_main_window(app); !shown) diagnostics::write("could not show the window: {}", shown.error());
}

void desktop_sign_out(const shell::AppHandle& app) {
    if (auto tokens = app.try_state<auth::tokens::TokenStore>()) {
        if (auto cleared = tokens->clear(); !cleared) diagnostics::write("could not forget the session: {}", cleared.error());
    }
    // Runs even when the store is absent or could not be cleared; that failure is only logged.
    ui::set_tray(app, ui::TrayView::SignedOut{});
}

}  // namespace tandrel::lib

namespace tandrel::lib {

void register_docking(const shell::AppHandle&) {}

Result<void> install_nub(const shell::AppHandle&) { return ok(); }

void watch_updates(const shell::AppHandle&) {}

ui::TrayActions tray_actions() {
    ui::TrayActions actions;
    actions.show_window = [](const shell::AppHandle& app) { return show_main_window(app); };
    actions.request_quit = [](const shell::AppHandle& app) { recorder::request_quit(app); };
    return actions;
}

}  // namespace tandrel::lib
