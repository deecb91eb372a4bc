#pragma once

// The two video captures: the main display without this program's windows, or one window of a call
// application, each through one ScreenCaptureKit stream with screen, audio and microphone outputs.

#include "capture/capture_error.hpp"
#include "capture/capture_handle.hpp"
#include "capture/supervisor.hpp"
#include "platform/screen_capture_kit.hpp"
#include "records/capture_sink.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tandrel::capture {

namespace sck = ::tandrel::platform::sck;

using StartResult = std::variant<CaptureHandle, CaptureError>;

StartResult start_screen_capture(std::shared_ptr<records::CaptureSink> sink,
                                 const SupervisorSpawner& spawn = default_supervisor_spawner());
StartResult start_window_capture(const std::string& bundle_id, std::shared_ptr<records::CaptureSink> sink,
                                 const SupervisorSpawner& spawn = default_supervisor_spawner());

// The stream for a content filter, fitted to width x height; the sink receives nothing unless it starts.
StartResult start_stream(const std::shared_ptr<sck::ContentFilter>& filter, std::uint32_t width, std::uint32_t height,
                         std::shared_ptr<records::CaptureSink> sink, std::optional<FollowedWindow> followed,
                         std::uint32_t window_id, const SupervisorSpawner& spawn = default_supervisor_spawner());

}  // namespace tandrel::capture
