#pragma once

// The recorder's vocabulary of a recording's kind: the source a page asks for, the capture target derived
// from an application id and a kind, and an application id's display name. Pure functions; nothing here
// can fail but the JSON readers.

#include "common/result.hpp"
#include "records/capture_target.hpp"
#include "records/recording_kind.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tandrel::recorder::kind {

enum class ManualSource { Screen = 0, Audio = 1 };

bool is_pseudo_app_id(std::string_view app_id);

records::CaptureTarget capture_target(std::string_view app_id, records::RecordingKind kind);

// "Screen", "Audio", the call application's name, or the id itself.
std::string display_name(std::string_view app_id);

// What a page's manual source starts: (the pseudo id, the kind).
std::pair<std::string_view, records::RecordingKind> manual_start(ManualSource source);

// JSON: "video"/"audio" and "screen"/"audio". Readers take exactly those strings, or the one-key object
// form ({"video": null}); anything else fails naming the rejected text and the accepted values.
std::string_view json_name(records::RecordingKind kind);
nlohmann::json to_json(records::RecordingKind kind);
Result<records::RecordingKind> read_recording_kind(const nlohmann::json& value);
Result<ManualSource> read_manual_source(const nlohmann::json& value);

// The "record-requested" payload, compact, `appId` first.
std::string record_requested_payload(std::string_view app_id, records::RecordingKind kind);

}  // namespace tandrel::recorder::kind
