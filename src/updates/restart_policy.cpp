/*
 * Decides in two stages whether a restart would disturb the user: running work rules it out first,
 * then the main window's focus and how long ago it changed.
 */
#include "updates/restart_policy.hpp"

#include "auth/sign_in.hpp"
#include "recorder/recording_flag.hpp"
#include "ui/main_window.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/prompt_state.hpp"
#include "upload/active.hpp"

namespace tandrel::updates {
namespace {

bool busy(const shell::AppHandle& app) {
    if (recorder::shared_recording_flag(app)->is_held()) return true;
    // The prompt and upload states are looked up with try_state, so one that is not registered
    // counts as not busy.
    if (app.try_state<ui::PromptState>() && ui::call_on_microphone(app)) return true;
    if (auto uploads = app.try_state<upload::active::ActiveUploads>(); uploads && !uploads->is_empty()) return true;
    if (auth::sign_in::SIGN_IN_RUNNING.load()) return true;
    return ui::panel_visible(app);
}

}  // namespace

bool may_restart_now(const shell::AppHandle& app) {
    if (busy(app)) return false;
    if (ui::main_window::is_focused(app)) return false;
    if (ui::main_window::is_visible(app) || ui::main_window::is_minimized(app)) {
        // With no focus change on record the time counts as zero, so an open window blocks the
        // restart.
        const auto since = ui::main_window::since_focus_change(app).value_or(runtime::Duration::zero());
        return since >= FOCUS_QUIET_TIME;
    }
    return true;
}

}  // namespace tandrel::updates
