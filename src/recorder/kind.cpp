#include "recorder/kind.hpp"

#include "detection/apps.hpp"

#include <fmt/format.h>

namespace tandrel::capture {

std::string describe(const CaptureTarget& target) {
    struct {
        std::string operator()(const target::CallWindow& t) const { return fmt::format("CallWindow({})", t.bundle_id); }
        std::string operator()(const target::CallAudio& t) const { return fmt::format("CallAudio({})", t.bundle_id); }
        std::string operator()(const target::Screen&) const { return "Screen"; }
        std::string operator()(const target::Audio&) const { return "Audio"; }
    } visitor;
    return std::visit(visitor, target);
}

}  // namespace tandrel::capture

namespace tandrel::recorder::kind {

namespace {

constexpr std::array<std::pair<std::string_view, RecordingKind>, 2> kind_names{{
    {"video", RecordingKind::Video},
    {"audio", RecordingKind::Audio},
}};

constexpr std::array<std::pair<std::string_view, ManualSource>, 2> source_names{{
    {"screen", ManualSource::Screen},
    {"audio", ManualSource::Audio},
}};

// A text as the error shows it: JSON-quoted, so that control characters cannot break the line.
std::string shown(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string accepted(const std::string_view* names, std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) list += ", ";
        list += shown(names[i]);
    }
    return list;
}

}  // namespace

bool is_pseudo_app_id(std::string_view app_id) { return app_id == SCREEN_APP_ID || app_id == AUDIO_APP_ID; }

capture::CaptureTarget capture_target(std::string_view app_id, RecordingKind kind) {
    if (app_id == AUDIO_APP_ID) return capture::target::Audio{};
    if (app_id == SCREEN_APP_ID) return capture::target::Screen{};
    if (kind == RecordingKind::Audio) return capture::target::CallAudio{std::string(app_id)};
    return capture::target::CallWindow{std::string(app_id)};
}

std::string display_name(std::string_view app_id) {
    if (app_id == SCREEN_APP_ID) return "Screen";
    if (app_id == AUDIO_APP_ID) return "Audio";
    if (const auto* row = detection::apps::call_app_by_id(app_id)) return std::string(row->name);
    return std::string(app_id);
}

std::string recording_title(std::string_view app_id, std::string_view app_name) {
    if (app_id == SCREEN_APP_ID) return "Screen recording";
    if (app_id == AUDIO_APP_ID) return "Audio recording";
    return fmt::format("{} call", app_name);
}

std::pair<std::string_view, RecordingKind> manual_start(ManualSource source) {
    if (source == ManualSource::Screen) return {SCREEN_APP_ID, RecordingKind::Video};
    return {AUDIO_APP_ID, RecordingKind::Audio};
}

std::string_view json_name(RecordingKind kind) { return kind == RecordingKind::Video ? "video" : "audio"; }

nlohmann::json to_json(RecordingKind kind) { return std::string(json_name(kind)); }

Result<RecordingKind> read_recording_kind(const nlohmann::json& value) { return read_enumeration(value, kind_names); }

Result<ManualSource> read_manual_source(const nlohmann::json& value) { return read_enumeration(value, source_names); }

std::string record_requested_payload(std::string_view app_id, RecordingKind kind) {
    nlohmann::ordered_json payload;
    payload["appId"] = std::string(app_id);
    payload["kind"] = std::string(json_name(kind));
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {

Result<std::string_view> enumeration_name(const nlohmann::json& value, const std::string_view* names,
                                          std::size_t count) {
    const std::string* text = nullptr;
    if (value.is_string()) {
        text = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = &value.begin().key();
    } else {
        return fail("expected one of {}", accepted(names, count));
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == *text) return names[i];
    }
    return fail("unknown value {}, expected one of {}", shown(*text), accepted(names, count));
}

}  // namespace detail

}  // namespace tandrel::recorder::kind
