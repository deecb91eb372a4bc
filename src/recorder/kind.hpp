#pragma once

// The vocabulary of what a recording is: its kind, the source a page asks for, the capture target derived
// from an application id and a kind, an application id's display name and the recording's title. Pure
// functions; nothing here can fail but the JSON readers.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tandrel::capture {

// What one recording captures; each variant comes with the microphone.
namespace target {
struct CallWindow {
    std::string bundle_id;  // video of the call application's best window, with its audio
    friend bool operator==(const CallWindow&, const CallWindow&) = default;
};
struct CallAudio {
    std::string bundle_id;  // the audio of the call application's processes
    friend bool operator==(const CallAudio&, const CallAudio&) = default;
};
struct Screen {
    friend bool operator==(const Screen&, const Screen&) = default;
};
struct Audio {
    friend bool operator==(const Audio&, const Audio&) = default;
};
}  // namespace target

using CaptureTarget = std::variant<target::CallWindow, target::CallAudio, target::Screen, target::Audio>;

// "CallWindow(us.zoom.xos)", "Screen": for diagnostics and test output.
std::string describe(const CaptureTarget& target);

}  // namespace tandrel::capture

namespace tandrel::recorder::kind {

enum class RecordingKind { Video = 0, Audio = 1 };
enum class ManualSource { Screen = 0, Audio = 1 };

// Pseudo application ids of manual recordings; recognised only by exact, case-sensitive comparison.
inline constexpr std::string_view SCREEN_APP_ID = "tandrel.screen";
inline constexpr std::string_view AUDIO_APP_ID = "tandrel.audio";

bool is_pseudo_app_id(std::string_view app_id);

capture::CaptureTarget capture_target(std::string_view app_id, RecordingKind kind);

// "Screen", "Audio", the call application's name, or the id itself.
std::string display_name(std::string_view app_id);

// "Screen recording", "Audio recording", or the name followed by " call".
std::string recording_title(std::string_view app_id, std::string_view app_name);

// What a page's manual source starts: (the pseudo id, the kind).
std::pair<std::string_view, RecordingKind> manual_start(ManualSource source);

// JSON: "video"/"audio" and "screen"/"audio". Readers take exactly those strings, or the one-key object
// form ({"video": null}); anything else fails naming the rejected text and the accepted values.
std::string_view json_name(RecordingKind kind);
nlohmann::json to_json(RecordingKind kind);
Result<RecordingKind> read_recording_kind(const nlohmann::json& value);
Result<ManualSource> read_manual_source(const nlohmann::json& value);

// Reads an enumeration value from its JSON string (or the one-key object form) against its names, in
// their declared order. Shared by the program's other enumerations.
template <typename E, std::size_t N>
Result<E> read_enumeration(const nlohmann::json& value, const std::array<std::pair<std::string_view, E>, N>& names);

// The "record-requested" payload, compact, `appId` first.
std::string record_requested_payload(std::string_view app_id, RecordingKind kind);

namespace detail {
Result<std::string_view> enumeration_name(const nlohmann::json& value, const std::string_view* names,
                                          std::size_t count);
}

template <typename E, std::size_t N>
Result<E> read_enumeration(const nlohmann::json& value, const std::array<std::pair<std::string_view, E>, N>& names) {
    std::array<std::string_view, N> texts;
    for (std::size_t i = 0; i < N; ++i) texts[i] = names[i].first;
    auto name = detail::enumeration_name(value, texts.data(), N);
    if (!name) return Failure{std::move(name).error()};
    for (const auto& [text, e] : names) {
        if (text == *name) return e;
    }
    return fail("unknown value");  // enumeration_name only answers listed names
}

}  // namespace tandrel::recorder::kind
