#pragma once

// Where every recording begins. `start_recording` checks the request, claims the recording flag, derives
// the capture target, settles the permissions the target needs (asking the user where it may, at most
// three requests, 120 s each for the microphone and system audio), registers the live recording and
// spawns its session. The page command calls it directly; the prompt and the tray reach it through the
// application event "record-requested", whose listener `install` sets up.
//
// Several starts may run at once, each as its own task; the atomic claim of the flag lets one through.

#include "recorder/desktop.hpp"
#include "recorder/kind.hpp"
#include "recorder/recorder_state.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tandrel::recorder {

inline constexpr const char* kRecordRequestedEvent = "record-requested";
inline constexpr const char* kKeepRecordingRequestedEvent = "keep-recording-requested";
inline constexpr std::chrono::seconds kPermissionAnswerLimit{120};
inline constexpr int kPermissionRounds = 3;

namespace start_outcome {
struct Missing {
    permissions::Permission permission;
    friend bool operator==(const Missing&, const Missing&) = default;
};
struct Started {
    friend bool operator==(const Started&, const Started&) = default;
};
struct Busy {
    friend bool operator==(const Busy&, const Busy&) = default;
};
struct Refused {
    friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace start_outcome

using StartOutcome = std::variant<start_outcome::Missing, start_outcome::Started, start_outcome::Busy,
                                  start_outcome::Refused>;

// The one-byte code: 0 to 2 the missing permission, 3 started, 4 busy, 5 refused.
std::uint8_t code_of(const StartOutcome& outcome);

// Registers the recorder state (and the recording flag and the tray settling of the upload runner),
// listens to "record-requested" and "keep-recording-requested", and observes sleep and power-off.
void install(const shell::AppHandle& app);

runtime::Task<StartOutcome> start_recording(shell::AppHandle app, std::string app_id, records::RecordingKind kind);

// The listener of "record-requested": a bad payload is logged ("bad record request: {}") and ignored;
// otherwise one start runs as a task of its own.
void on_record_requested(const shell::AppHandle& app, const nlohmann::ordered_json& payload);
runtime::Task<void> record_requested_task(shell::AppHandle app, std::string app_id, records::RecordingKind kind);
void on_keep_recording_requested(const shell::AppHandle& app);

// Shows the notice in the prompt with the permission it offers ("could not show the message: {}").
void message(const shell::AppHandle& app, Notice notice);

// The permissions of the target, settled: the plan to go on with, or the permission that is missing.
using Settled = std::variant<permissions::Plan, permissions::Permission>;
runtime::Task<Settled> settle(records::CaptureTarget target);


}  // namespace tandrel::recorder
