/*
 * Carries out the choices made in the prompt and connects them to the page's commands.
 * `handle_prompt_command` matches the name, checks the arguments, runs the action and answers
 * through the call's resolver. Recording, keeping and allowing hide the prompt before anything
 * else, whereas dismissing and silencing first update the shared PromptState, whose shown value
 * and policy are guarded by separate mutexes. A failure to save or to send is logged, and the page
 * still receives null.
 */
#include "ui/prompt_commands.hpp"

#include "diagnostics/diagnostics.hpp"
#include "permissions/allow.hpp"
#include "shell/app.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/prompt_state.hpp"
#include "ui/settings.hpp"
#include "ui/tray.hpp"

#include <algorithm>

namespace tandrel::ui {

void prompt_record(const shell::AppHandle& app, const std::string& app_id, records::RecordingKind kind) {
    hide_prompt(app);
    request_recording(app, app_id, kind);
}

void prompt_dismiss(const shell::AppHandle& app, PromptState& state, bool by_user) {
    std::optional<std::string_view> shown;
    {
        std::lock_guard lock(state.shown_mutex);
        // The swap reads and clears the value in one step under the lock, so of two dismissals at
        // the same time just one finds it and reports it to the policy.
        shown.swap(state.shown);
    }
    // A dismissal that is not the user's still clears the shown value and hides the prompt, but
    // the policy does not hear of it. The first lock is released by now, so the two mutexes are
    // not held together.
    if (by_user && shown) {
        std::lock_guard lock(state.policy_mutex);
        state.policy.dismissed(*shown, app.runtime().clock()->now());
    }
    hide_prompt(app);
}

void prompt_silence(const shell::AppHandle& app, PromptState& state, const std::string& app_id) {
    const auto together = app_ids_sharing_name(app_id);
    std::vector<std::string> silenced;
    {
        std::lock_guard lock(state.policy_mutex);
        state.policy.silenced.insert(together.begin(), together.end());
        silenced.assign(state.policy.silenced.begin(), state.policy.silenced.end());  // a set: sorted, unique
    }
    // Works on the copy made under the lock, so other users of the policy do not wait for the
    // settings to be written. If saving fails, the ids remain silenced in memory.
    auto saved = update_settings(state.app_dir, std::move(silenced));
    if (!saved) diagnostics::write("could not save the settings: {}", saved.error());
    hide_prompt(app);

    const auto offered = app.state<TrayState>().view();
    if (const auto* call = offered.as<TrayView::Call>()) {
        // The tray is reset only when the call it offers belongs to the silenced group; an offer
        // for another application stays. With an empty group the given id itself is compared.
        const bool silenced_call = together.empty()
                                       ? call->id == app_id
                                       : std::find(together.begin(), together.end(), call->id) != together.end();
        if (silenced_call) set_tray(app, TrayView::Idle{});
    }
}

void prompt_keep_recording(const shell::AppHandle& app) {
    hide_prompt(app);
    // Nothing about the recording changes here; the event has a null payload and leaves the action
    // to its listeners.
    auto sent = app.emit(std::string(KEEP_RECORDING_REQUESTED_EVENT), nullptr);
    if (!sent) diagnostics::write("could not send the keep recording request: {}", sent.error());
}

void prompt_allow(const shell::AppHandle& app, permissions::Permission permission) {
    hide_prompt(app);
    permissions::AllowServices services{
        [app](std::string_view address) { return app.open_url(address); },
        [app](runtime::Task<void> task) { app.runtime().spawn_detached(std::move(task)); },
    };
    permissions::allow(services, permission);
}

nlohmann::ordered_json prompt_current_view(const PromptState& state) {
    // Null tells the page that there is no view to draw.
    return state.page_view ? to_json(*state.page_view) : nlohmann::ordered_json(nullptr);
}

namespace {

Result<std::string> text_arg(const shell::PageCall& call, std::string_view key) {
    auto value = shell::required_arg(call, key);
    if (!value) return std::move(value).error();
    // Only the type is checked, so an empty string passes.
    if (!value->is_string()) return shell::invalid_arg(call, key, "expected a string");
    return value->get<std::string>();
}

template <typename T>
Result<T> enum_arg(const shell::PageCall& call, std::string_view key,
                   Result<T> (*read)(const nlohmann::json&)) {
    auto value = shell::required_arg(call, key);
    if (!value) return std::move(value).error();
    auto read_value = read(*value);
    // The reader sees just the JSON value, so its message is combined here with the call and the
    // key it concerns.
    if (!read_value) return shell::invalid_arg(call, key, read_value.error().message);
    return std::move(*read_value);
}

// Runs the command once its arguments are read, and answers null; a reading error rejects the call.
template <typename Run>
bool answer(shell::PageCall& call, Run&& run) {
    auto done = run();
    if (!done) {
        call.resolver.reject(done.error().message);
    } else {
        call.resolver.resolve(nullptr);
    }
    // True means that the command was recognised, also when it was rejected, so the dispatcher
    // need not look for another handler.
    return true;
}

}  // namespace

bool handle_prompt_command(const shell::AppHandle& app, shell::PageCall& call) {
    const auto& command = call.command;
    if (command == "prompt_record") {
        // Capturing by reference works because `answer` runs the function before it returns. The
        // same holds for the commands below.
        return answer(call, [&]() -> Result<void> {
            auto id = text_arg(call, "appId");
            if (!id) return std::move(id).error();
            // Both arguments are read before the action starts, so a call with a valid id but an
            // unknown kind is rejected while the prompt stays on the screen.
            auto kind = enum_arg(call, "kind", &recorder::kind::read_recording_kind);
            if (!kind) return std::move(kind).error();
            prompt_record(app, *id, *kind);
            return ok();
        });
    }
    if (command == "prompt_dismiss") {
        return answer(call, [&]() -> Result<void> {
            auto by_user = shell::required_arg(call, "byUser");
            if (!by_user) return std::move(by_user).error();
            // There is no conversion: the number 1 or the text "true" is rejected too.
            if (!by_user->is_boolean()) return shell::invalid_arg(call, "byUser", "expected a boolean");
            prompt_dismiss(app, *app.shared_state<PromptState>(), by_user->get<bool>());
            return ok();
        });
    }
    if (command == "prompt_silence") {
        return answer(call, [&]() -> Result<void> {
            auto id = text_arg(call, "appId");
            if (!id) return std::move(id).error();
            prompt_silence(app, *app.shared_state<PromptState>(), *id);
            return ok();
        });
    }
    if (command == "prompt_keep_recording") {
        return answer(call, [&]() -> Result<void> {
            prompt_keep_recording(app);
            return ok();
        });
    }
    if (command == "prompt_allow") {
        return answer(call, [&]() -> Result<void> {
            auto permission = enum_arg(call, "permission", &permissions::read_permission);
            if (!permission) return std::move(permission).error();
            prompt_allow(app, *permission);
            return ok();
        });
    }
    if (command == "prompt_current_view") {
        // Resolves directly instead of going through `answer`, which could reply only with null
        // and not with the view.
        call.resolver.resolve(prompt_current_view(app.state<PromptState>()));
        return true;
    }
    // The call is left unanswered, so that another handler can take it.
    return false;
}

}  // namespace tandrel::ui
