#pragma once

// Waiting on the calling thread for a ScreenCaptureKit answer that arrives through a completion block,
// on whatever thread the system picks. A block that the system lets go of without calling it ends the
// wait with an error instead of leaving the thread blocked for good.

#include "platform/screen_capture_kit.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tandrel::capture {

namespace sck = ::tandrel::platform::sck;

// Runs `call` with a completion block and answers the error it reported, if any.
std::optional<sck::Error> await_completion(const std::function<void(const sck::CompletionBlock&)>& call);

// The shareable content, or the error.
struct ContentAnswer {
    std::optional<sck::ShareableContent> content;
    std::optional<sck::Error> error;
};
ContentAnswer await_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only);

}  // namespace tandrel::capture
