#include "ui/prompt_tick.hpp"

#include "auth/tokens.hpp"
#include "diagnostics/diagnostics.hpp"
#include "shell/app.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/prompt_state.hpp"
#include "ui/tray.hpp"

#include <optional>
#include <set>

namespace tandrel::ui {
namespace {

using detection::tracker::MicEvent;

void log_events(PromptState& state, const std::vector<MicEvent>& events) {
    for (const auto& event : events) {
        if (event.kind == MicEvent::Kind::Took) {
            diagnostics::write("detection: {} took the microphone", event.app->id);
            continue;
        }
        diagnostics::write("detection: {} let the microphone go", event.app->id);
        // A new use of the microphone may be prompted again (after the cooldown), and its first outcome is
        // logged again.
        {
            std::lock_guard lock(state.policy_mutex);
            state.policy.prompted.erase(std::string(event.app->id));
        }
        std::lock_guard lock(state.outcomes_mutex);
        state.outcomes.erase(event.app->id);
    }
}

// A recording may show its view at any moment after the tick read the flag: the tick only ever replaces the
// view it read, so a recording's view is never overwritten by a call.
void replace_tray(TrayState& tray, TrayView& expected, TrayView next) {
    auto replaced = tray.replace(expected, next);
    if (!replaced) {
        diagnostics::write("could not update the menu: {}", replaced.error());
    } else if (*replaced) {
        expected = std::move(next);
    }
}

PromptOutcome outcome_for(const shell::AppHandle& app, PromptState& state, std::string_view id, bool signed_in,
                          bool recording) {
    // Asked before any lock of the state is taken: the query waits for the main thread.
    const bool busy = panel_visible(app);
    std::lock_guard lock(state.policy_mutex);
    if (!signed_in) return PromptOutcome::signed_out();
    if (busy) return PromptOutcome::panel_busy();
    auto decision = state.policy.decide(id, app.runtime().clock()->now(), recording);
    return decision == detection::Decision::Prompt ? PromptOutcome::show() : PromptOutcome::held(decision);
}

void log_outcome(PromptState& state, std::string_view id, PromptOutcome outcome) {
    bool changed = false;
    {
        std::lock_guard lock(state.outcomes_mutex);
        auto [entry, inserted] = state.outcomes.try_emplace(id, outcome);
        changed = inserted || !(entry->second == outcome);
        entry->second = outcome;
    }
    if (changed) diagnostics::write("detection: {} prompt {}", id, outcome.text());
}

}  // namespace

void on_mic_tick(const shell::AppHandle& app, PromptState& state, const std::vector<MicEvent>& events,
                 const std::vector<const detection::apps::CallApp*>& apps) {
    log_events(state, events);
    const bool recording = state.recording->is_held();
    auto tray = app.shared_state<TrayState>();
    TrayView expected = tray->view();
    if (!recording) {
        if (auto next = view_for_calls(expected, apps)) replace_tray(*tray, expected, std::move(*next));
    }
    // The session is read once per tick, and only when an application is there to decide for: the
    // keychain answers each read over IPC, and a machine without a call would pay for it every second.
    std::optional<bool> signed_in;

    std::set<std::string_view> handled;
    for (const auto* row : apps) {
        if (!handled.insert(row->id).second) continue;
        if (!signed_in) signed_in = app.state<auth::tokens::TokenStore>().load().has_value();
        const auto outcome = outcome_for(app, state, row->id, *signed_in, recording);
        log_outcome(state, row->id, outcome);
        if (!outcome.is_show()) continue;
        {
            std::lock_guard lock(state.shown_mutex);
            state.shown = row->id;
        }
        replace_tray(*tray, expected, TrayView::Call{std::string(row->name), std::string(row->id)});
        auto shown = show_prompt(app, PromptView::Detected{std::string(row->name), std::string(row->id)});
        if (!shown) diagnostics::write("could not show the prompt: {}", shown.error());
        return;
    }
}

}  // namespace tandrel::ui
