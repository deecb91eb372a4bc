/*
 * Answers the page commands that start, read and control a recording. Starting is a coroutine that
 * reduces the outcome to a started flag and a missing permission, and sets off the request for
 * that permission. Reading and controlling look up RecorderState in the app; where none is
 * registered they answer null and false instead of failing.
 */
#include "recorder/bridge.hpp"

#include "permissions/allow.hpp"
#include "recorder/recorder_state.hpp"
#include "recorder/start.hpp"

#include <array>
#include <utility>

namespace tandrel::recorder::bridge {

nlohmann::ordered_json to_json(const StartAnswer& answer) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["started"] = answer.started;
    out["missing"] = answer.missing ? nlohmann::ordered_json(std::string{permissions::json_name(*answer.missing)})
                                    : nlohmann::ordered_json(nullptr);
    return out;
}

Result<CaptureAction> read_capture_action(const nlohmann::json& value) {
    static constexpr std::array<std::pair<std::string_view, CaptureAction>, 3> names{{
        {"pause", CaptureAction::Pause},
        {"resume", CaptureAction::Resume},
        {"stop", CaptureAction::Stop},
    }};
    return json::read_enumeration(value, names);
}

// The handle is taken by value so that the coroutine keeps its own copy across the suspension,
// where a reference could dangle.
runtime::Task<StartAnswer> desktop_start_recording(shell::AppHandle app, kind::ManualSource source) {
    const auto start = kind::manual_start(source);
    StartOutcome outcome = co_await start_recording(app, std::string{start.first}, start.second);
    StartAnswer answer;
    // The outcome holds one alternative at a time, so started and missing are never both set; with
    // neither, the page gets false and null.
    answer.started = std::holds_alternative<start_outcome::Started>(outcome);
    const auto* missing = std::get_if<start_outcome::Missing>(&outcome);
    if (missing != nullptr) {
        answer.missing = missing->permission;
        // Each callback captures its own copy of the handle, so it does not depend on this
        // coroutine's frame.
        permissions::AllowServices services{
            .open_url = [app](std::string_view address) { return app.open_url(address); },
            .spawn_detached = [app](runtime::Task<void> task) { app.runtime().spawn_detached(std::move(task)); },
        };
        // Nothing is retried afterwards: the answer still names the permission, and recording
        // takes another start command.
        permissions::allow(services, missing->permission);
    }
    co_return answer;
}

nlohmann::ordered_json desktop_recording(const shell::AppHandle& app) {
    auto state = app.try_state<RecorderState>();
    // The bridge's own to_json hides the outer overloads; the one for an optional status is found
    // through its argument's type.
    return to_json(state ? state->status() : std::nullopt);
}

bool desktop_control_recording(const shell::AppHandle& app, const std::string& capture_id, CaptureAction action) {
    auto state = app.try_state<RecorderState>();
    if (!state) return false;
    // Stop is the initial value and the other two overwrite it, so a new CaptureAction would be
    // sent as a stop until it gets a line here.
    Command command = command::Stop{StopReason::User};
    if (action == CaptureAction::Pause) command = command::Pause{};
    if (action == CaptureAction::Resume) command = command::Resume{};
    // The capture id is compared and the command sent under one lock: a stop meant for a recording that
    // just ended never reaches the next one.
    return state->send_to(capture_id, command);
}

}  // namespace tandrel::recorder::bridge
