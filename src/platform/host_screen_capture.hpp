#pragma once

// The host's ScreenCaptureKit, as screen_capture_kit.cpp reaches it. Streams are known to the host by a
// number; completion blocks are called with no lock held.

#include "platform/screen_capture_kit.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::platform {

class HostScreenCapture {
public:
    virtual ~HostScreenCapture() = default;

    virtual void shareable_content(bool exclude_desktop_windows, bool on_screen_only,
                                   const sck::ShareableContentBlock& completion) = 0;
    // The calls that the system may refuse at once; none when it does not. `target` names the filter's
    // display or window ("display 1", "window 42").
    virtual std::optional<sck::Error> content_filter(const std::string& target) = 0;
    virtual std::optional<sck::Error> set_preserves_aspect_ratio() = 0;
    virtual std::optional<sck::Error> set_capture_microphone() = 0;

    // The stream's number, 0 when it could not be made (with `error` filled).
    virtual std::uint64_t create_stream(const std::shared_ptr<sck::ContentFilter>& filter,
                                        const std::shared_ptr<sck::StreamConfiguration>& configuration,
                                        std::shared_ptr<sck::StreamDelegate> delegate, sck::Error* error) = 0;
    virtual void release_stream(std::uint64_t id) = 0;
    virtual bool add_stream_output(std::uint64_t id, std::shared_ptr<sck::StreamOutput> output, sck::OutputType type,
                                   const void* queue, sck::Error* error) = 0;
    virtual void start_capture(std::uint64_t id, const sck::CompletionBlock& completion) = 0;
    virtual void update_content_filter(std::uint64_t id, const std::shared_ptr<sck::ContentFilter>& filter,
                                       const sck::CompletionBlock& completion) = 0;
    virtual void update_configuration(std::uint64_t id, const std::shared_ptr<sck::StreamConfiguration>& configuration,
                                      const sck::CompletionBlock& completion) = 0;
    virtual void stop_capture(std::uint64_t id, const sck::CompletionBlock& completion) = 0;
};

}  // namespace tandrel::platform
