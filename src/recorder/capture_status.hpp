#pragma once

// What pages see of the live recording: its status, the levels of one status tick, and the event
// "desktop-capture" that carries both to the main window (null while nothing is live).

#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::recorder {

struct CaptureStatus {
    std::string capture_id;
    std::optional<std::string> meeting_id;
    std::string app_name;
    std::string title;
    std::uint64_t elapsed_ms = 0;
    bool paused = false;
    friend bool operator==(const CaptureStatus&, const CaptureStatus&) = default;
};

// The loudest level of each source since the previous status tick.
struct Levels {
    float system = 0;
    float microphone = 0;
    friend bool operator==(const Levels&, const Levels&) = default;
};

struct CaptureTick {
    CaptureStatus status;
    Levels levels;
};

inline constexpr const char* kCaptureEvent = "desktop-capture";

// "captureId", "meetingId" (null when unknown), "appName", "title", "elapsedMs", "paused", in this order.
nlohmann::ordered_json to_json(const CaptureStatus& status);
// {"system": n, "microphone": n}.
nlohmann::ordered_json to_json(const Levels& levels);
// The status's six keys, then "levels".
nlohmann::ordered_json to_json(const CaptureTick& tick);
nlohmann::ordered_json to_json(const std::optional<CaptureStatus>& status);

// Emits "desktop-capture" to the main window with the tick, or null; a failure is only printed
// ("could not send the recording status: {}").
void publish(const shell::AppHandle& app, const std::optional<CaptureTick>& tick);

}  // namespace tandrel::recorder
