/*
 * Passes update states to the tray and shows messages, with no state of its own; the tray's
 * current state is what tells whether a user's action is under way.
 */
#include "updates/tray_state.hpp"

#include "diagnostics/diagnostics.hpp"
#include "ui/tray.hpp"

namespace tandrel::updates {

bool is_manual(const ui::UpdateState& state) {
    return state.is<ui::UpdateState::Checking>() || state.is<ui::UpdateState::Installing>();
}

void set(const shell::AppHandle& app, ui::UpdateState state) {
    auto done = app.state<ui::TrayState>().set_updates(std::move(state));
    if (!done) diagnostics::write("could not update the menu: {}", done.error());
}

void set_unless_manual(const shell::AppHandle& app, ui::UpdateState state) {
    if (is_manual(app.state<ui::TrayState>().updates())) return;
    set(app, std::move(state));
}

// The closure owns its copies of the handle and the text, because this function returns without
// waiting for the dialog.
void tell(const shell::AppHandle& app, std::string text) {
    (void)app.run_on_main_thread([app, text = std::move(text)] {
        shell::MessageDialog dialog;
        dialog.title = "Tandrel";
        dialog.message = text;
        (void)app.show_message(std::move(dialog));
    });
}

}  // namespace tandrel::updates
