/*
 * Carries a sign-in or sign-out over to the tray, the main window and the uploads. Both tray
 * changes go through `replace_view`, which lets a small rule choose the next view from the current
 * one, so a view set meanwhile by another thread is judged afresh instead of overwritten.
 */
#include "ui/session_desktop.hpp"

#include "ui/main_window.hpp"
#include "upload/runner.hpp"

namespace tandrel::ui {

// `next` may run several times, so it must depend only on the view it is given. Example: sign-out
// reads Idle, a recording then shows its view, the replace answers false, and the second round
// reads Recording and leaves it alone.
template <typename Next>
Result<void> SessionDesktopInterface::replace_view(Next next) {
    auto tray = app_.try_state<TrayState>();
    if (!tray) return ok();
    for (int attempt = 0; attempt < 8; ++attempt) {
        const TrayView view = tray->view();
        std::optional<TrayView> wanted = next(view);
        if (!wanted || *wanted == view) return ok();
        auto replaced = tray->replace(view, std::move(*wanted));
        if (!replaced) return std::move(replaced).error();
        if (*replaced) return ok();
    }
    // After eight lost races the tray keeps its view and the caller still gets success.
    return ok();
}

Result<void> SessionDesktopInterface::show_signed_in() {
    return replace_view([](const TrayView& view) -> std::optional<TrayView> {
        if (view.is<TrayView::Recording>() || view.is<TrayView::Finishing>()) return std::nullopt;
        return TrayView::Idle{};
    });
}

Result<void> SessionDesktopInterface::reload_signed_in() { return main_window::reload_signed_in(app_); }

// Detached, so the caller neither waits for the pass nor learns how it ended.
void SessionDesktopInterface::run_upload_pass() { app_.runtime().spawn_detached(upload::runner::run_now(app_)); }

Result<void> SessionDesktopInterface::show_signed_out() {
    return replace_view([](const TrayView& view) -> std::optional<TrayView> {
        if (view.is<TrayView::Idle>() || view.is<TrayView::Call>()) return TrayView::SignedOut{};
        return std::nullopt;
    });
}

void install_session_desktop(const shell::AppHandle& app) {
    app.manage<auth::sign_in::SessionDesktop>(std::make_shared<SessionDesktopInterface>(app));
}

bool handle_session_command(const shell::AppHandle& app, shell::PageCall& call) {
    // The call stays unresolved here, so another handler can still answer it.
    if (call.command != "desktop_sign_out") return false;
    auth::sign_in::desktop_sign_out(app);
    call.resolver.resolve(nullptr);
    return true;
}

TrayActions main_window_tray_actions() {
    TrayActions actions;
    actions.show_window = [](const shell::AppHandle& app) { return main_window::show(app); };
    actions.open_new_recording = [](const shell::AppHandle& app) { return main_window::open_new_recording(app); };
    actions.open_settings = [](const shell::AppHandle& app) { return main_window::open_settings(app); };
    actions.sign_in = [](const shell::AppHandle& app) { auth::sign_in::sign_in(app); };
    return actions;
}

}  // namespace tandrel::ui
