/*
 * Translates between the recording engine's tray and prompt records and this folder's own, and
 * passes the engine's other requests on to the tray, prompt, nub, dock and main window. A tray
 * view is converted on its way in by set_tray and converted back by tray_view. The folder's form
 * of a recording does not carry the engine's start time, so that time is kept beside it under a
 * mutex and joined to the view again when the engine asks.
 */
#include "ui/desktop.hpp"

#include "detection/apps.hpp"
#include "detection/system.hpp"
#include "ui/dock.hpp"
#include "ui/main_window.hpp"
#include "ui/nub.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/prompt_state.hpp"
#include "ui/tray.hpp"

namespace tandrel::ui {

// Whatever is not one of the four tested views becomes Finishing. A recording is given `now`, not
// its own started_at.
TrayView tray_view_of(const recorder::TrayView& view, runtime::Instant now) {
    if (std::holds_alternative<recorder::tray_view::SignedOut>(view)) return TrayView::SignedOut{};
    if (std::holds_alternative<recorder::tray_view::Idle>(view)) return TrayView::Idle{};
    if (const auto* offering = std::get_if<recorder::tray_view::Offering>(&view)) {
        // An app id that is not in the table is shown as it stands, so the call still has a name.
        // The id travels along because tray_view rebuilds Offering from it.
        const auto* row = detection::apps::call_app_by_id(offering->app_id);
        return TrayView::Call{row ? std::string(row->name) : offering->app_id, offering->app_id};
    }
    if (const auto* recording = std::get_if<recorder::tray_view::Recording>(&view)) {
        return TrayView::Recording{recording->name, now};
    }
    return TrayView::Finishing{};
}

PromptView prompt_view_of(const recorder::PromptView& view) {
    if (const auto* countdown = std::get_if<recorder::prompt_view::AutoStopCountdown>(&view)) {
        return PromptView::AutoStopCountdown{countdown->seconds_left};
    }
    // std::get throws on any alternative but Message, so a further kind of prompt needs its own
    // case above this line.
    const auto& message = std::get<recorder::prompt_view::Message>(view);
    // The notice crosses over by its integer value, so both enums must give the same notice the
    // same number.
    return PromptView::Message{static_cast<Notice>(static_cast<int>(message.notice)), message.allow};
}

DesktopInterface::DesktopInterface(shell::AppHandle app) : app_(std::move(app)) {}

Result<void> DesktopInterface::set_tray(recorder::TrayView view) {
    // The start time is stored before the tray changes, so a tray_view call that already sees this
    // recording finds its time too. Other views leave the stored time as it was.
    if (const auto* recording = std::get_if<recorder::tray_view::Recording>(&view)) {
        std::lock_guard lock(mutex_);
        recording_started_ = recording->started_at;
    }
    return app_.state<TrayState>().set(tray_view_of(view, app_.runtime().clock()->now()));
}

recorder::TrayView DesktopInterface::tray_view() {
    const auto view = app_.state<TrayState>().view();
    if (view.is<TrayView::SignedOut>()) return recorder::tray_view::SignedOut{};
    if (view.is<TrayView::Idle>()) return recorder::tray_view::Idle{};
    if (const auto* call = view.as<TrayView::Call>()) return recorder::tray_view::Offering{call->id};
    if (const auto* recording = view.as<TrayView::Recording>()) {
        std::lock_guard lock(mutex_);
        // The current time stands in when no recording view has come through set_tray.
        return recorder::tray_view::Recording{recording->name, recording_started_.value_or(app_.runtime().clock()->utc_now())};
    }
    return recorder::tray_view::Finishing{};
}

Result<void> DesktopInterface::set_failed(bool any_failed) { return app_.state<TrayState>().set_failed(any_failed); }

Result<void> DesktopInterface::show_prompt(recorder::PromptView view) {
    return ui::show_prompt(app_, prompt_view_of(view));
}

void DesktopInterface::hide_prompt() { ui::hide_prompt(app_); }

void DesktopInterface::nub_recording_started() { nub::recording_started(app_); }
void DesktopInterface::nub_recording_stopped() { nub::recording_stopped(app_); }
void DesktopInterface::nub_show_levels(bool paused, float system, float microphone) {
    nub::show_levels(app_, paused, system, microphone);
}

namespace {
// The engine's docking guard over this folder's.
class DockedBesideCall final : public recorder::Docked {
public:
    explicit DockedBesideCall(dock::DockedForRecording guard) : guard_(std::move(guard)) {}

private:
    dock::DockedForRecording guard_;
};
}  // namespace

std::unique_ptr<recorder::Docked> DesktopInterface::dock() {
    // The guard is moved into the object, and a moved-from guard no longer undocks, so the window
    // goes back only when the engine lets go of the result.
    return std::make_unique<DockedBesideCall>(dock::DockedForRecording::dock(app_));
}
Result<void> DesktopInterface::leave_recording_page() { return main_window::leave_recording_page(app_); }

bool DesktopInterface::uses_microphone(std::string_view app_id) {
    auto& state = app_.state<PromptState>();
    std::lock_guard lock(state.poller_mutex);
    // Without a poller the answer is false; the lock covers both the test and the call.
    return state.poller && state.poller->is_active(app_id);
}

bool DesktopInterface::is_app_running(std::string_view bundle_id) {
    return detection::system::is_app_running(std::string(bundle_id));
}

}  // namespace tandrel::ui
