#pragma once

// Running capture for a recording's target, feeding its sink; blocks until capture runs or has failed.

#include "capture/capture_error.hpp"
#include "capture/capture_handle.hpp"
#include "records/capture_sink.hpp"
#include "records/capture_target.hpp"

#include <memory>
#include <variant>

namespace tandrel::capture {

std::variant<CaptureHandle, CaptureError> start_capture(const records::CaptureTarget& target,
                                                        std::shared_ptr<records::CaptureSink> sink);

}  // namespace tandrel::capture
