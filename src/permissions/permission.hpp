#pragma once

// The three privacy permissions a recording may need, their states, and the plan that says, for a capture
// target, whether it can start, must be downgraded, or which permission to ask for or report as refused.

#include "common/json_enumeration.hpp"
#include "common/result.hpp"
#include "records/capture_target.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <variant>

namespace tandrel::permissions {

// The order matters: plan() reports a missing microphone before anything else.
enum class Permission { Microphone = 0, Screen = 1, SystemAudio = 2 };

enum class PermissionState {
    Granted = 0,
    NotAsked = 1,  // asking shows the system's request
    Denied = 2,    // refused or restricted; only System Settings can change it
};

struct States {
    PermissionState microphone = PermissionState::NotAsked;
    PermissionState screen = PermissionState::NotAsked;
    PermissionState system_audio = PermissionState::NotAsked;

    PermissionState of(Permission permission) const;
    friend bool operator==(const States&, const States&) = default;
};

namespace plan_answer {
struct Ready {
    records::CaptureTarget target;
    friend bool operator==(const Ready&, const Ready&) = default;
};
// A call window without screen recording, turned into the call's audio.
struct Downgraded {
    records::CaptureTarget target;
    friend bool operator==(const Downgraded&, const Downgraded&) = default;
};
struct Ask {
    Permission permission;
    friend bool operator==(const Ask&, const Ask&) = default;
};
struct Denied {
    Permission permission;
    friend bool operator==(const Denied&, const Denied&) = default;
};
}  // namespace plan_answer

using Plan = std::variant<plan_answer::Ready, plan_answer::Downgraded, plan_answer::Ask, plan_answer::Denied>;

Plan plan(records::CaptureTarget target, const States& states);

// "microphone", "screen", "systemAudio"; an absent optional permission is written as null.
std::string_view json_name(Permission permission);
nlohmann::json to_json(Permission permission);
nlohmann::json to_json(std::optional<Permission> permission);
Result<Permission> read_permission(const nlohmann::json& value);

// The System Settings privacy pane of a refused permission.
std::string_view settings_address(Permission permission);

}  // namespace tandrel::permissions
