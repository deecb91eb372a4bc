#pragma once

// A running capture as the recording session holds it: the supervisor thread and the channel whose
// closing stops it. Releasing the handle stops the capture, so a handle dropped on an error path never
// leaves capture running.

#include "common/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace tandrel::capture {

struct StopMessage {};

class CaptureHandle {
public:
    CaptureHandle(runtime::Sender<StopMessage> stop_sender, runtime::Thread<void> thread, std::uint32_t window_id);
    CaptureHandle(CaptureHandle&& other) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& other) noexcept;
    ~CaptureHandle() { shutdown(); }

    // Closes the stop channel and waits for the supervisor to end; an abnormal end is discarded. Calling
    // it again does nothing.
    void shutdown();
    // shutdown, then the release of the handle.
    void stop() &&;

    // The window captured at the start; 0 for the screen and for audio captures.
    std::uint32_t window_id() const { return window_id_; }

private:
    std::optional<runtime::Sender<StopMessage>> stop_sender_;
    std::optional<runtime::Thread<void>> thread_;
    std::uint32_t window_id_ = 0;
};

// Starts the "capture-supervisor" thread with a body; replaceable so that a test can see a start whose
// thread cannot be created.
using SupervisorSpawner = std::function<Result<runtime::Thread<void>>(std::function<void()> body)>;
SupervisorSpawner default_supervisor_spawner();

}  // namespace tandrel::capture
