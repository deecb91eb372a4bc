#pragma once

// The simulated host's ScreenCaptureKit: displays, the shareable content, and screen-capture streams with
// their outputs. A capturing stream gets a frame every minimum frame interval of its configuration (at most
// 60 a second), painted by painter.hpp with the captured window's id (or the display's) and the stream's
// frame counter; a captured window that is closed or off screen gives idle frames without a picture. Its
// audio comes in 10 ms buffers: every voice (without this program's when the configuration excludes it),
// and the microphone's voice.

#include "platform/host_screen_capture.hpp"
#include "platform/sim/audio_objects.hpp"
#include "platform/sim/core.hpp"
#include "platform/sim/permissions.hpp"
#include "platform/sim/processes.hpp"
#include "platform/sim/sounds.hpp"
#include "platform/sim/windows.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

class ScreenCapture : public Area, public HostScreenCapture {
public:
    ScreenCapture(Core& core, Processes& processes, Windows& windows, Permissions& permissions, AudioObjects& objects,
                  Sounds& sounds);
    ~ScreenCapture() override;

    // --- the world
    // One 1920 x 1080 display at (0, 0) with id 1 unless set.
    void set_displays(std::vector<sck::Display> displays);
    std::vector<sck::Display> displays() const;
    // Screen capture's system-audio buffers: the configuration's rate and channels, planar float,
    // unless a format is set here.
    void set_system_audio_format(std::optional<core_audio::StreamDescription> format);

    // How a screen capture without screen-recording permission is refused.
    enum class Refusal {
        declined_code,      // SCStreamErrorDomain -3801 with the system's text
        permission_denied,  // the binding's own permission-denied kind
        text,               // only a text (set below) says so
    };
    void set_refusal(Refusal refusal, std::string text = "The operation is not authorized");

    // Screen-capture faults: the next (or every) call of the operation fails with this error.
    void fail_next(Operation operation, sck::Error error);
    void fail_every(Operation operation, sck::Error error);

    // Stops every capturing stream as the system does on a failure: the delegate hears did_stop with
    // `stop_text`, then did_fail with `error`. Answers the number of streams stopped.
    std::size_t stop_streams_with_error(std::optional<std::string> stop_text, sck::Error error);

    // --- what the code did
    struct StreamRecord {
        std::uint64_t id = 0;
        bool alive = true;  // the stream object exists
        bool capturing = false;
        sck::StreamConfiguration::Settings configuration;  // as last applied
        std::optional<std::uint32_t> window_id;             // of the current filter
        std::optional<std::uint32_t> display_id;
        std::vector<std::int32_t> excluded_pids;
        std::vector<sck::OutputType> outputs;  // in the order they were added
        bool system_queue = true;               // no queue of the program's own was given
        std::uint32_t frames = 0;               // frames delivered with a picture
        bool stopping = false;                  // a stop waits for what fell due before it
        // When capture last started: the stream's sound plays every voice from its first sample on.
        std::optional<runtime::Instant> capture_started;
    };
    std::vector<StreamRecord> streams() const;

    // --- the host's side of the platform calls
    void shareable_content(bool exclude_desktop_windows, bool on_screen_only,
                           const sck::ShareableContentBlock& completion) override;
    std::optional<sck::Error> content_filter(const std::string& target) override;
    std::optional<sck::Error> set_preserves_aspect_ratio() override;
    std::optional<sck::Error> set_capture_microphone() override;
    std::uint64_t create_stream(const std::shared_ptr<sck::ContentFilter>& filter,
                                const std::shared_ptr<sck::StreamConfiguration>& configuration,
                                std::shared_ptr<sck::StreamDelegate> delegate, sck::Error* error) override;
    void release_stream(std::uint64_t id) override;
    bool add_stream_output(std::uint64_t id, std::shared_ptr<sck::StreamOutput> output, sck::OutputType type,
                           const void* queue, sck::Error* error) override;
    void start_capture(std::uint64_t id, const sck::CompletionBlock& completion) override;
    void update_content_filter(std::uint64_t id, const std::shared_ptr<sck::ContentFilter>& filter,
                               const sck::CompletionBlock& completion) override;
    void update_configuration(std::uint64_t id, const std::shared_ptr<sck::StreamConfiguration>& configuration,
                              const sck::CompletionBlock& completion) override;
    void stop_capture(std::uint64_t id, const sck::CompletionBlock& completion) override;

    std::optional<DueItem> earliest_due(runtime::Instant now) override;
    PumpJob take_delivery(const DueItem& item) override;

private:
    struct StreamState;

    // The screen-capture form of an operation: the planned error, or the body's, is the answer and its code
    // the logged result.
    template <typename Body>
    std::optional<sck::Error> attempt(Call call, Body&& body);
    StreamState* stream(std::uint64_t id);
    sck::Error refusal_error() const;
    PumpJob frame(StreamState& s, runtime::Instant due);
    PumpJob audio(StreamState& s, runtime::Instant due);

    Core& core_;
    Processes& processes_;
    Windows& windows_;
    Permissions& permissions_;
    AudioObjects& objects_;
    Sounds& sounds_;
    std::vector<sck::Display> displays_;
    std::optional<core_audio::StreamDescription> system_audio_format_;
    Refusal refusal_ = Refusal::declined_code;
    std::string refusal_text_ = "The operation is not authorized";
    FaultPlan<sck::Error> faults_;
    std::vector<std::unique_ptr<StreamState>> streams_;
    std::uint64_t next_stream_ = 1;
};

}  // namespace tandrel::platform::sim
