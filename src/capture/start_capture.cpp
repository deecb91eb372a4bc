/*
 * Routes a capture target to the starter for its kind and returns that starter's handle or error
 * unchanged.
 */
#include "capture/start_capture.hpp"

#include "capture/audio_capture.hpp"
#include "capture/video_capture.hpp"

namespace tandrel::capture {

std::variant<CaptureHandle, CaptureError> start_capture(const records::CaptureTarget& target,
                                                        std::shared_ptr<records::CaptureSink> sink) {
    struct Dispatch {
        // A reference, because the call operators are const: they can still move from the caller's
        // pointer through it. One visit runs one operator, so the sink is moved once.
        std::shared_ptr<records::CaptureSink>& sink;
        std::variant<CaptureHandle, CaptureError> operator()(const records::target::CallWindow& t) const {
            return start_window_capture(t.bundle_id, std::move(sink));
        }
        std::variant<CaptureHandle, CaptureError> operator()(const records::target::CallAudio& t) const {
            return start_audio_capture(t.bundle_id, std::move(sink));
        }
        std::variant<CaptureHandle, CaptureError> operator()(const records::target::Screen&) const {
            return start_screen_capture(std::move(sink));
        }
        std::variant<CaptureHandle, CaptureError> operator()(const records::target::Audio&) const {
            return start_audio_capture(std::nullopt, std::move(sink));
        }
    };
    // std::visit needs an overload for each alternative, so a new target kind without one does not
    // compile.
    return std::visit(Dispatch{sink}, target);
}

}  // namespace tandrel::capture
