#pragma once

// The recording engine's three page commands: start a manual recording, read the live status, control
// the live recording. The dispatcher reads their arguments and calls these; the commands are the main
// window's only.

#include "common/result.hpp"
#include "permissions/permission.hpp"
#include "recorder/kind.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tandrel::recorder::bridge {

struct StartAnswer {
    bool started = false;
    std::optional<permissions::Permission> missing;
    friend bool operator==(const StartAnswer&, const StartAnswer&) = default;
};

// {"started": bool, "missing": "microphone" | "screen" | "systemAudio" | null}.
nlohmann::ordered_json to_json(const StartAnswer& answer);

enum class CaptureAction { Pause = 0, Resume = 1, Stop = 2 };

// "pause", "resume", "stop", read exactly like the recording kinds.
Result<CaptureAction> read_capture_action(const nlohmann::json& value);

// Starts a manual recording; a missing permission is then asked for, or its settings pane opened.
runtime::Task<StartAnswer> desktop_start_recording(shell::AppHandle app, kind::ManualSource source);

// The live status, or null (also while a stopped recording is still finishing).
nlohmann::ordered_json desktop_recording(const shell::AppHandle& app);

// True when the command was queued for the live recording with this capture id.
bool desktop_control_recording(const shell::AppHandle& app, const std::string& capture_id, CaptureAction action);

}  // namespace tandrel::recorder::bridge
