/*
 * Decides from a set of permission states how a capture can proceed, and maps permissions to JSON
 * names and settings panes. plan() asks the system nothing: it works on the states it is given,
 * may replace the target, and then returns the first obstacle among the permissions still needed.
 */
#include "permissions/permission.hpp"

#include <array>
#include <utility>

namespace tandrel::permissions {

namespace {

// json_name() indexes this table by the enum's value, so the entries must stay in the enum's
// order. Reading uses the same table.
constexpr std::array<std::pair<std::string_view, Permission>, 3> permission_names{{
    {"microphone", Permission::Microphone},
    {"screen", Permission::Screen},
    {"systemAudio", Permission::SystemAudio},
}};

constexpr std::string_view microphone_pane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
constexpr std::string_view screen_capture_pane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

}  // namespace

PermissionState States::of(Permission permission) const {
    switch (permission) {
        case Permission::Microphone: return microphone;
        case Permission::Screen: return screen;
        case Permission::SystemAudio: return system_audio;
    }
    // Reached only by a value outside the enum, which counts as refused.
    return PermissionState::Denied;
}

Plan plan(records::CaptureTarget target, const States& states) {
    bool downgraded = false;
    // A CallWindow with the screen NotAsked becomes CallAudio, whereas a Screen target is left as
    // it is and ends in Ask for the screen.
    if (states.screen != PermissionState::Granted) {
        if (auto* window = std::get_if<records::target::CallWindow>(&target)) {
            // Without screen recording a call window records the call's audio instead of asking.
            target = records::target::CallAudio{std::move(window->bundle_id)};
            downgraded = true;
        }
    }

    // Worked out after the downgrade, so that a downgraded target needs system audio and no longer
    // the screen.
    const bool needs_screen = std::holds_alternative<records::target::CallWindow>(target) ||
                              std::holds_alternative<records::target::Screen>(target);
    const std::array<Permission, 2> needed{Permission::Microphone,
                                           needs_screen ? Permission::Screen : Permission::SystemAudio};
    // The first permission not granted decides: with the microphone Denied and the screen
    // NotAsked, the answer is Denied for the microphone.
    for (const auto permission : needed) {
        switch (states.of(permission)) {
            case PermissionState::Granted: continue;
            case PermissionState::NotAsked: return plan_answer::Ask{permission};
            case PermissionState::Denied: return plan_answer::Denied{permission};
        }
    }
    // A downgrade is reported only when the replacement can start; otherwise Ask or Denied has
    // already been returned.
    if (downgraded) return plan_answer::Downgraded{std::move(target)};
    return plan_answer::Ready{std::move(target)};
}

std::string_view json_name(Permission permission) { return permission_names[static_cast<std::size_t>(permission)].first; }

nlohmann::json to_json(Permission permission) { return std::string(json_name(permission)); }

nlohmann::json to_json(std::optional<Permission> permission) {
    if (!permission) return nullptr;
    return to_json(*permission);
}

Result<Permission> read_permission(const nlohmann::json& value) {
    return json::read_enumeration(value, permission_names);
}

std::string_view settings_address(Permission permission) {
    // System audio has no pane of its own; it is granted where screen recording is.
    return permission == Permission::Microphone ? microphone_pane : screen_capture_pane;
}

}  // namespace tandrel::permissions
