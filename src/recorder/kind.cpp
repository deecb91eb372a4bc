/*
 * Maps application ids and recording kinds to capture targets, labels and JSON. Two pseudo ids
 * stand for manual screen and audio recordings; capture_target and display_name test for them
 * before treating an id as a call application. The name tables serve the JSON readers, while
 * json_name spells the kinds again for output, so both must agree for a written kind to read back.
 */
#include "recorder/kind.hpp"

#include "common/json_enumeration.hpp"
#include "detection/apps.hpp"

#include <fmt/format.h>

namespace tandrel::recorder::kind {

namespace {

constexpr std::array<std::pair<std::string_view, records::RecordingKind>, 2> kind_names{{
    {"video", records::RecordingKind::Video},
    {"audio", records::RecordingKind::Audio},
}};

constexpr std::array<std::pair<std::string_view, ManualSource>, 2> source_names{{
    {"screen", ManualSource::Screen},
    {"audio", ManualSource::Audio},
}};

}  // namespace

bool is_pseudo_app_id(std::string_view app_id) { return app_id == records::SCREEN_APP_ID || app_id == records::AUDIO_APP_ID; }

// A pseudo id decides alone: the audio id with Video still gives Audio. Other ids are not looked
// up, so an unknown one passes through.
records::CaptureTarget capture_target(std::string_view app_id, records::RecordingKind kind) {
    if (app_id == records::AUDIO_APP_ID) return records::target::Audio{};
    if (app_id == records::SCREEN_APP_ID) return records::target::Screen{};
    if (kind == records::RecordingKind::Audio) return records::target::CallAudio{std::string(app_id)};
    return records::target::CallWindow{std::string(app_id)};
}

std::string display_name(std::string_view app_id) {
    if (app_id == records::SCREEN_APP_ID) return "Screen";
    if (app_id == records::AUDIO_APP_ID) return "Audio";
    if (const auto* row = detection::apps::call_app_by_id(app_id)) return std::string(row->name);
    return std::string(app_id);
}

std::pair<std::string_view, records::RecordingKind> manual_start(ManualSource source) {
    if (source == ManualSource::Screen) return {records::SCREEN_APP_ID, records::RecordingKind::Video};
    return {records::AUDIO_APP_ID, records::RecordingKind::Audio};
}

// Any value but Video comes out as "audio", so a new kind needs a case here.
std::string_view json_name(records::RecordingKind kind) { return kind == records::RecordingKind::Video ? "video" : "audio"; }

nlohmann::json to_json(records::RecordingKind kind) { return std::string(json_name(kind)); }

Result<records::RecordingKind> read_recording_kind(const nlohmann::json& value) { return json::read_enumeration(value, kind_names); }

Result<ManualSource> read_manual_source(const nlohmann::json& value) { return json::read_enumeration(value, source_names); }

std::string record_requested_payload(std::string_view app_id, records::RecordingKind kind) {
    nlohmann::ordered_json payload;
    payload["appId"] = std::string(app_id);
    payload["kind"] = std::string(json_name(kind));
    // Invalid UTF-8 in the id becomes U+FFFD; the default strict handler would throw.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tandrel::recorder::kind
