#pragma once

#include "capture/capture_error.hpp"
#include "platform/screen_capture_kit.hpp"

namespace tandrel::capture {

// A refused screen-recording permission in any of the forms the system gives it is NotAuthorized;
// everything else is Other with the error's text.
CaptureError map_error(const ::tandrel::platform::sck::Error& error);

}  // namespace tandrel::capture
