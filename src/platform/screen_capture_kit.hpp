#pragma once

// ScreenCaptureKit as the program uses it: the shareable content (displays, windows, applications),
// content filters of a display or of one window, the stream configuration, and a stream with up to three
// outputs (screen, audio, microphone) and a delegate. Calls that the system answers later take a
// completion block; calls that fail at once fill an Error and answer null or false.
//
// Errors carry the system's domain, code and text. The binding itself tells a refused screen-recording
// permission apart (kind permission_denied) when it knows the refusal for what it is.

#include "platform/block.hpp"
#include "platform/core_media.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sck {

struct Error {
    enum class Kind { system, permission_denied };
    Kind kind = Kind::system;
    std::string domain;
    std::int64_t code = 0;
    std::string text;
};

inline constexpr const char* stream_error_domain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
namespace code {
inline constexpr std::int64_t user_declined = -3801;
inline constexpr std::int64_t failed_to_start = -3802;
inline constexpr std::int64_t missing_entitlements = -3803;
inline constexpr std::int64_t failed_application_connection_interrupted = -3805;
inline constexpr std::int64_t no_capture_source = -3815;
inline constexpr std::int64_t system_stopped_stream = -3821;
}  // namespace code

// The sample attachment key of a frame's status, and its values (SCFrameStatus).
inline constexpr const char* frame_info_status = "SCStreamFrameInfoStatus";
namespace frame_status {
inline constexpr std::int64_t complete = 0;
inline constexpr std::int64_t idle = 1;
inline constexpr std::int64_t blank = 2;
inline constexpr std::int64_t suspended = 3;
inline constexpr std::int64_t started = 4;
inline constexpr std::int64_t stopped = 5;
}  // namespace frame_status

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct RunningApplication {
    std::int32_t process_id = 0;
    std::string bundle_identifier;
    std::string application_name;
};

struct Display {
    std::uint32_t display_id = 0;
    Rect frame;
    // In points; equal to the frame's size.
    double width = 0;
    double height = 0;
};

struct Window {
    std::uint32_t window_id = 0;
    std::string title;
    Rect frame;
    std::int32_t window_layer = 0;
    bool on_screen = true;
    std::optional<RunningApplication> owning_application;
};

struct ShareableContent {
    std::vector<Display> displays;
    std::vector<Window> windows;
    std::vector<RunningApplication> applications;
};

// Exactly one of the two is non-null.
using ShareableContentBlock = Block<const ShareableContent*, const Error*>;
// Null on success.
using CompletionBlock = Block<const Error*>;

// getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:
void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                           const ShareableContentBlock& completion);

class ContentFilter {
public:
    struct WindowTarget {
        std::uint32_t window_id = 0;
    };
    struct DisplayTarget {
        std::uint32_t display_id = 0;
        std::vector<std::int32_t> excluded_process_ids;
        std::vector<std::uint32_t> excepted_window_ids;
    };

    // initWithDisplay:excludingApplications:exceptingWindows:
    static std::shared_ptr<ContentFilter> init_with_display(const Display& display,
                                                            const std::vector<RunningApplication>& excluding,
                                                            const std::vector<Window>& excepting, Error* error);
    // initWithDesktopIndependentWindow:
    static std::shared_ptr<ContentFilter> init_with_desktop_independent_window(const Window& window, Error* error);

    ~ContentFilter();
    ContentFilter(const ContentFilter&) = delete;
    ContentFilter& operator=(const ContentFilter&) = delete;

    const std::optional<WindowTarget>& window() const { return window_; }
    const std::optional<DisplayTarget>& display() const { return display_; }

private:
    ContentFilter();
    std::optional<WindowTarget> window_;
    std::optional<DisplayTarget> display_;
};

// SCStreamConfiguration. Setters of settings that an older system lacks can be refused.
class StreamConfiguration {
public:
    struct Settings {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool scales_to_fit = false;
        bool preserves_aspect_ratio = false;
        std::uint32_t pixel_format = four_char_code("BGRA");
        core_media::CMTime minimum_frame_interval{};
        bool captures_audio = false;
        bool excludes_current_process_audio = false;
        bool capture_microphone = false;
        std::int64_t sample_rate = 48'000;
        std::int64_t channel_count = 2;
        bool shows_cursor = true;
        std::int64_t queue_depth = 8;
        std::optional<std::string> microphone_capture_device_id;
    };

    static std::shared_ptr<StreamConfiguration> create();
    ~StreamConfiguration();
    StreamConfiguration(const StreamConfiguration&) = delete;
    StreamConfiguration& operator=(const StreamConfiguration&) = delete;

    void set_width(std::uint32_t value);
    void set_height(std::uint32_t value);
    void set_scales_to_fit(bool value);
    bool set_preserves_aspect_ratio(bool value, Error* error);
    void set_pixel_format(std::uint32_t value);
    void set_minimum_frame_interval(core_media::CMTime value);
    void set_captures_audio(bool value);
    void set_excludes_current_process_audio(bool value);
    bool set_capture_microphone(bool value, Error* error);
    void set_sample_rate(std::int64_t value);
    void set_channel_count(std::int64_t value);
    void set_microphone_capture_device_id(std::optional<std::string> uid);

    Settings settings() const;

private:
    StreamConfiguration();
    struct State;
    std::unique_ptr<State> state_;
};

enum class OutputType : int { screen = 0, audio = 1, microphone = 2 };

// SCStreamOutput: called on the queue the stream delivers on, one buffer at a time per output.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void did_output_sample_buffer(core_media::CMSampleBufferRef buffer, OutputType type) = 0;
};

// SCStreamDelegate. A stream that the system stops with an error calls did_stop (with the error's text,
// or none) and then did_fail (with the error).
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void did_stop(std::optional<std::string> text) = 0;
    virtual void did_fail(const Error& error) = 0;
};

class Stream {
public:
    // initWithFilter:configuration:delegate:
    static std::shared_ptr<Stream> init_with_filter(const std::shared_ptr<ContentFilter>& filter,
                                                    const std::shared_ptr<StreamConfiguration>& configuration,
                                                    std::shared_ptr<StreamDelegate> delegate, Error* error);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // addStreamOutput:type:sampleHandlerQueue:error: — a null queue means the system's own queue.
    bool add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type, const void* queue, Error* error);
    // startCaptureWithCompletionHandler:
    void start_capture(const CompletionBlock& completion);
    // updateContentFilter:completionHandler:
    void update_content_filter(const std::shared_ptr<ContentFilter>& filter, const CompletionBlock& completion);
    // updateConfiguration:completionHandler:
    void update_configuration(const std::shared_ptr<StreamConfiguration>& configuration,
                              const CompletionBlock& completion);
    // stopCaptureWithCompletionHandler:
    void stop_capture(const CompletionBlock& completion);

    // The system's name for this stream (the simulated host's stream id).
    std::uint64_t id() const { return id_; }

private:
    explicit Stream(std::uint64_t id);
    std::uint64_t id_;
};

}  // namespace tandrel::platform::sck
