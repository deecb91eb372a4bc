#pragma once

// An audio recording's capture: a process tap on the call application's processes (or on everything
// but this program), read through a private aggregate device, with the microphone; and its supervisor,
// which keeps the tap on the application's current processes and the microphone on the default input
// device every 2 s, and releases everything when the capture stops.

#include "capture/capture_error.hpp"
#include "capture/capture_handle.hpp"
#include "capture/microphone.hpp"
#include "capture/process_tap.hpp"
#include "records/capture_sink.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tandrel::capture {

// The call application's process objects (its helpers included), sorted, without repeats.
std::vector<std::uint32_t> app_process_objects(const std::string& bundle_id);
// This program's own process objects (and its helpers'), what a global tap leaves out.
std::vector<std::uint32_t> own_process_objects();

class AudioSupervisor {
public:
    static constexpr auto tick_interval = std::chrono::seconds(2);

    AudioSupervisor(ProcessTap tap, std::optional<Microphone> microphone,
                    std::optional<std::string> app, std::shared_ptr<Reporter> reporter);

    void run(runtime::Receiver<StopMessage> stop);
    void tick();
    void follow_app();
    void follow_microphone();
    // Releases the microphone, the tap and its device; later calls do nothing.
    void finish();

    const ProcessTap* tap() const { return tap_ ? &*tap_ : nullptr; }
    const std::optional<Microphone>& microphone() const { return microphone_; }

private:
    std::optional<ProcessTap> tap_;
    std::optional<Microphone> microphone_;
    std::optional<std::string> app_;
    std::shared_ptr<Reporter> reporter_;
};

std::variant<CaptureHandle, CaptureError> start_audio_capture(
    const std::optional<std::string>& bundle_id, std::shared_ptr<records::CaptureSink> sink,
    const SupervisorSpawner& spawn = default_supervisor_spawner());
// The same over a Reporter the caller made (and may watch).
std::variant<CaptureHandle, CaptureError> start_audio_capture(const std::optional<std::string>& bundle_id,
                                                              std::shared_ptr<Reporter> reporter,
                                                              const SupervisorSpawner& spawn);

}  // namespace tandrel::capture
