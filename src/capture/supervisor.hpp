#pragma once

// The "capture-supervisor" of a video capture: every 2 s it moves the stream to a better window of the
// call application when the captured one has gone or shrunk, and moves the stream's microphone to the
// default input device when that changed. At the end it stops the stream, after switching the Reporter
// off so that the stop it causes reports nothing.

#include "capture/capture_handle.hpp"
#include "capture/reporter.hpp"
#include "capture/window_pick.hpp"
#include "platform/screen_capture_kit.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tandrel::capture {

namespace sck = ::tandrel::platform::sck;

struct FollowedWindow {
    window_pick::CaptureState state;
    std::string bundle_id;
};

class Supervisor {
public:
    static constexpr auto tick_interval = std::chrono::seconds(2);

    Supervisor(std::optional<FollowedWindow> followed, std::optional<std::string> microphone,
               std::shared_ptr<sck::Stream> stream, std::shared_ptr<Reporter> reporter,
               std::shared_ptr<sck::StreamConfiguration> configuration);

    // Ticks every 2 s until the channel closes or carries a message, then finishes.
    void run(runtime::Receiver<StopMessage> stop);

    void tick();
    void window_step();
    void microphone_step();
    // Stops the stream and releases it; later calls do nothing.
    void finish();

    const std::optional<FollowedWindow>& followed() const { return followed_; }
    const std::optional<std::string>& microphone() const { return microphone_; }

private:
    std::optional<FollowedWindow> followed_;
    std::optional<std::string> microphone_;
    std::shared_ptr<sck::Stream> stream_;
    std::shared_ptr<Reporter> reporter_;
    std::shared_ptr<sck::StreamConfiguration> configuration_;
};

}  // namespace tandrel::capture
