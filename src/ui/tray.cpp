/*
 * Puts an icon with a menu in the menu bar, redraws that menu as values change and turns clicks
 * into actions. Each setter hops to the main thread, where `apply` builds a whole new menu and
 * hands it to the icon. A click arrives as an item id, which `on_menu_event` maps to a registered
 * action, the recorder or the stored view. `install` only returns the state: its caller has to
 * register it before `set_tray` can find it.
 */
#include "ui/tray.hpp"

#include "diagnostics/diagnostics.hpp"
#include "recorder/recorder_state.hpp"
#include "shell/image.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/tray_icon.hpp"
#include "upload/runner.hpp"

namespace tandrel::ui {

// The flag and the update state start as false and idle, the same values `install` builds the
// first menu from, so the cells and the icon agree from the start.
TrayState::TrayState(shell::AppHandle app, std::shared_ptr<shell::TrayIcon> icon,
                     std::shared_ptr<detail::Cell<TrayView>> view)
    : app_(std::move(app)),
      icon_(std::move(icon)),
      view_(std::move(view)),
      failed_(std::make_shared<detail::Cell<bool>>(false)),
      updates_(std::make_shared<detail::Cell<UpdateState>>(UpdateState::Idle{})) {}

Result<std::shared_ptr<TrayState>> TrayState::install(const shell::AppHandle& app, TrayView initial) {
    // Made before the icon because the click handler needs it while no `TrayState` exists yet. The
    // handler and the state share this one cell, so a click sees later views too.
    auto view = std::make_shared<detail::Cell<TrayView>>(initial);
    auto image = shell::Image::from_png(tray_icon_png());
    if (!image) return std::move(image).error().context("could not decode the tray icon");
    auto menu = build_menu(app, initial, false, UpdateState::Idle{});
    if (!menu) return std::move(menu).error();

    shell::TrayOptions options;
    options.id = "main";
    options.icon = std::move(*image);
    options.icon_as_template = true;
    options.tooltip = app.package().product_name;
    options.menu = std::move(*menu);
    options.show_menu_on_left_click = true;
    options.on_menu_event = [view](const shell::AppHandle& handle, const std::string& id) {
        on_menu_event(handle, *view, id);
    };
    auto icon = app.create_tray(std::move(options));
    if (!icon) return std::move(icon).error();
    return std::make_shared<TrayState>(app, std::move(*icon), std::move(view));
}

template <typename F>
auto TrayState::on_main(F&& work) const {
    // The caller blocks until `work` has run, which is why the lambdas passed here may capture
    // locals by reference. The return type is deduced, so this definition has to stand above its
    // uses.
    return app_.run_on_main_thread_and_wait(std::forward<F>(work));
}

// Stores nothing and expects to run on the main thread. If building fails, the icon keeps its
// present menu.
Result<void> TrayState::apply(const TrayView& view, bool failed, const UpdateState& updates) {
    auto menu = build_menu(app_, view, failed, updates);
    if (!menu) return std::move(menu).error();
    return icon_->set_menu(std::move(*menu));
}

Result<void> TrayState::set(TrayView view) {
    return on_main([&]() -> Result<void> {
        // The other two values are read here, after the hop, so a change made while this call
        // waited is included.
        auto applied = apply(view, failed_->get(), updates_->get());
        if (!applied) return applied;
        view_->put(std::move(view));
        return ok();
    });
}

Result<bool> TrayState::replace(const TrayView& expected, TrayView view) {
    // Every change runs on the main thread, so nothing can store a view between this comparison and the
    // store below.
    return on_main([&]() -> Result<bool> {
        // Equality covers the fields as well as the kind of view: two recordings with the same
        // name but different start times differ, and the answer is then false.
        if (!(view_->get() == expected)) return false;
        auto applied = apply(view, failed_->get(), updates_->get());
        if (!applied) return std::move(applied).error();
        view_->put(std::move(view));
        return true;
    });
}

Result<void> TrayState::set_failed(bool failed) {
    // The rebuild reads the cell, not the parameter. If one thread stores true and another then
    // stores false before either rebuild runs, both rebuilds show false, whichever comes last.
    failed_->put(failed);
    return on_main([&]() -> Result<void> { return apply(view_->get(), failed_->get(), updates_->get()); });
}

Result<void> TrayState::set_updates(UpdateState state) {
    updates_->put(std::move(state));
    return on_main([&]() -> Result<void> { return apply(view_->get(), failed_->get(), updates_->get()); });
}

namespace {

void run_action(const shell::AppHandle& app, const std::function<Result<void>(const shell::AppHandle&)>& action,
                std::string_view failure) {
    // Calling an empty `std::function` throws, so an action nobody provided is skipped.
    if (!action) return;
    auto done = action(app);
    if (!done) diagnostics::write("{}: {}", failure, done.error());
}

void show_failed_recordings(const shell::AppHandle& app) {
    auto folder = upload::runner::recordings_dir(app);
    if (!folder) return;
    auto opened = app.open_path(*folder);
    if (!opened) diagnostics::write("could not open the recordings folder: {}", opened.error());
}

}  // namespace

void on_menu_event(const shell::AppHandle& app, const detail::Cell<TrayView>& view, const std::string& id) {
    auto actions_state = app.try_state<TrayActions>();
    // An empty set of actions stands in when none is registered, so the branches below test only
    // the single function they need.
    const TrayActions none;
    const TrayActions& actions = actions_state ? *actions_state : none;
    if (id == menu_id::open) {
        run_action(app, actions.show_window, "could not show the window");
    } else if (id == menu_id::new_recording) {
        run_action(app, actions.open_new_recording, "could not open a new recording");
    } else if (id == menu_id::settings) {
        run_action(app, actions.open_settings, "could not open the settings");
    } else if (id == menu_id::show_failed) {
        show_failed_recordings(app);
    } else if (id == menu_id::sign_in) {
        if (actions.sign_in) actions.sign_in(app);
    } else if (id == menu_id::record) {
        // The copy needs a name because `as` returns a pointer into it. A click can arrive after
        // the view has moved on from the call; the pointer is then null and nothing is recorded.
        auto current = view.get();
        if (const auto* call = current.as<TrayView::Call>()) {
            hide_prompt(app);
            request_recording(app, call->id, records::RecordingKind::Video);
        }
    } else if (id == menu_id::stop) {
        // Nothing happens when no recording is live.
        if (auto recorder = app.try_state<recorder::RecorderState>()) {
            (void)recorder->send(recorder::command::Stop{recorder::StopReason::User});
        }
    } else if (id == menu_id::check_updates) {
        if (actions.check_updates) actions.check_updates(app);
    } else if (id == menu_id::quit) {
        if (actions.request_quit) {
            actions.request_quit(app);
        } else {
            app.exit(0);
        }
    }
}

void set_tray(const shell::AppHandle& app, TrayView view) {
    auto set = app.state<TrayState>().set(std::move(view));
    if (!set) diagnostics::write("could not update the menu: {}", set.error());
}

}  // namespace tandrel::ui
