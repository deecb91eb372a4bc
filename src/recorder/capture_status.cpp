/*
 * Turns the live recording's status and levels into JSON and sends them to the main window. The
 * overloads build on each other: a tick is the status object with the levels nested inside, and
 * publish sends that, or null when there is no tick.
 */
#include "recorder/capture_status.hpp"

#include "diagnostics/diagnostics.hpp"

namespace tandrel::recorder {

nlohmann::ordered_json to_json(const CaptureStatus& status) {
    // ordered_json keeps keys as inserted, where the plain json type would sort them by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["captureId"] = status.capture_id;
    // An unknown meeting keeps its key, with null as the value.
    out["meetingId"] = status.meeting_id ? nlohmann::ordered_json(*status.meeting_id) : nlohmann::ordered_json(nullptr);
    out["appName"] = status.app_name;
    out["title"] = status.title;
    out["elapsedMs"] = status.elapsed_ms;
    out["paused"] = status.paused;
    return out;
}

nlohmann::ordered_json to_json(const Levels& levels) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["system"] = levels.system;
    out["microphone"] = levels.microphone;
    return out;
}

nlohmann::ordered_json to_json(const CaptureTick& tick) {
    auto out = to_json(tick.status);
    out["levels"] = to_json(tick.levels);
    return out;
}

nlohmann::ordered_json to_json(const std::optional<CaptureStatus>& status) {
    return status ? to_json(*status) : nlohmann::ordered_json(nullptr);
}

void publish(const shell::AppHandle& app, const std::optional<CaptureTick>& tick) {
    const auto payload = tick ? to_json(*tick) : nlohmann::ordered_json(nullptr);
    // The error is written and dropped, so a failed send does not reach the caller, and that tick
    // is not sent again.
    if (auto sent = app.emit_to("main", kCaptureEvent, payload); !sent) {
        diagnostics::write("could not send the recording status: {}", sent.error().message);
    }
}

}  // namespace tandrel::recorder
