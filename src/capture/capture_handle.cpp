/*
 * Ends a capture by closing its stop channel and joining its supervisor thread, and puts a start
 * failure into words. Destruction, move assignment and stop all go through shutdown, which empties
 * both optionals, so whichever comes second finds nothing left to do.
 */
#include "capture/capture_handle.hpp"

#include "capture/capture_error.hpp"

namespace tandrel::capture {

std::string describe(const CaptureError& error) {
    switch (error.kind) {
        case CaptureError::Kind::NotAuthorized: return "not authorized";
        case CaptureError::Kind::NoWindow: return "no call window";
        case CaptureError::Kind::Other: break;
    }
    return error.text;
}

CaptureHandle::CaptureHandle(runtime::Sender<StopMessage> stop_sender, runtime::Thread<void> thread,
                             std::uint32_t window_id)
    : stop_sender_(std::move(stop_sender)), thread_(std::move(thread)), window_id_(window_id) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        // The capture held until now is stopped and joined before the new one is taken over.
        shutdown();
        stop_sender_ = std::move(other.stop_sender_);
        thread_ = std::move(other.thread_);
        window_id_ = other.window_id_;
    }
    return *this;
}

void CaptureHandle::shutdown() {
    // Releasing the only sender closes the channel, which is the stop signal.
    stop_sender_.reset();
    if (thread_) {
        auto thread = std::move(*thread_);
        thread_.reset();
        // The defaulted move constructor leaves the source's optional engaged around a moved-from
        // thread, hence this test.
        if (thread.joinable()) (void)thread.join();
    }
}

void CaptureHandle::stop() && {
    shutdown();
    CaptureHandle released = std::move(*this);
}

SupervisorSpawner default_supervisor_spawner() {
    return [](std::function<void()> body) { return runtime::spawn_thread("capture-supervisor", std::move(body)); };
}

}  // namespace tandrel::capture
