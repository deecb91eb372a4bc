#pragma once

// Running capture for a recording's target, feeding its sink; blocks until capture runs or has failed.

#include "capture/capture_error.hpp"
#include "capture/capture_handle.hpp"
#include "media/capture_sink.hpp"
#include "recorder/kind.hpp"

#include <memory>
#include <variant>

namespace tandrel::capture::platform {

std::variant<CaptureHandle, CaptureError> start_capture(const CaptureTarget& target,
                                                        std::shared_ptr<CaptureSink> sink);

}  // namespace tandrel::capture::platform
