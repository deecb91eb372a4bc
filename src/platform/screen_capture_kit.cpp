// ScreenCaptureKit is the installed host's.
#include "platform/screen_capture_kit.hpp"

#include "platform/live_objects.hpp"
#include "platform/host.hpp"
#include "platform/host_screen_capture.hpp"

#include <fmt/format.h>

#include <mutex>

namespace tandrel::platform::sck {
namespace {

LiveCounter& live_filters() {
    // A function-local static is initialised once even when several threads arrive together, and
    // it lasts as the registry's stored pointer requires.
    static LiveCounter counter{"content filter"};
    return counter;
}
LiveCounter& live_configurations() {
    static LiveCounter counter{"stream configuration"};
    return counter;
}
LiveCounter& live_streams() {
    static LiveCounter counter{"stream"};
    return counter;
}

}  // namespace

void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                           const ShareableContentBlock& completion) {
    // The completion is handed to the host, which decides when it is called.
    installed_host()->screen_capture().shareable_content(exclude_desktop_windows, on_screen_windows_only, completion);
}

ContentFilter::ContentFilter() { live_filters().created(); }
ContentFilter::~ContentFilter() { live_filters().released(); }

std::shared_ptr<ContentFilter> ContentFilter::init_with_display(const Display& display,
                                                                const std::vector<RunningApplication>& excluding,
                                                                const std::vector<Window>& excepting, Error* error) {
    // The host is asked before the filter exists, so a refused one is never counted. The text
    // names the target, such as "display 1" for display_id 1.
    if (auto refused = installed_host()->screen_capture().content_filter(fmt::format("display {}", display.display_id))) {
        // A caller that passes a null error still learns of the refusal from the null result.
        if (error) *error = *refused;
        return nullptr;
    }
    // The constructor is private, so make_shared could not reach it.
    std::shared_ptr<ContentFilter> filter(new ContentFilter);
    // The filter keeps ids rather than the objects: excluding applications with process ids 40 and
    // 41 and excepting window 7 stores {40, 41} and {7}. Later changes to the caller's lists do
    // not reach it.
    DisplayTarget target{display.display_id, {}, {}};
    for (const auto& application : excluding) target.excluded_process_ids.push_back(application.process_id);
    for (const auto& window : excepting) target.excepted_window_ids.push_back(window.window_id);
    filter->display_ = std::move(target);
    return filter;
}

std::shared_ptr<ContentFilter> ContentFilter::init_with_desktop_independent_window(const Window& window,
                                                                                   Error* error) {
    if (auto refused = installed_host()->screen_capture().content_filter(fmt::format("window {}", window.window_id))) {
        if (error) *error = *refused;
        return nullptr;
    }
    std::shared_ptr<ContentFilter> filter(new ContentFilter);
    // This factory sets window_ and leaves display_ empty, and the display factory does the
    // reverse, so a reader can tell the two kinds of filter apart by which optional is filled.
    filter->window_ = WindowTarget{window.window_id};
    return filter;
}

// The mutex guards every read and write of settings, so setters and settings() may run on
// different threads.
struct StreamConfiguration::State {
    mutable std::mutex mutex;
    Settings settings;
};

StreamConfiguration::StreamConfiguration() : state_(std::make_unique<State>()) { live_configurations().created(); }
StreamConfiguration::~StreamConfiguration() { live_configurations().released(); }

std::shared_ptr<StreamConfiguration> StreamConfiguration::create() {
    return std::shared_ptr<StreamConfiguration>(new StreamConfiguration);
}

// Each use defines one setter that cannot be refused: set_width(1920) takes the lock and stores
// 1920 in settings.width. The move spares a copy of the device id string and changes nothing for
// the plain numbers.
#define TANDREL_SETTER(name, type, field)                  \
    void StreamConfiguration::name(type value) {           \
        std::lock_guard lock(state_->mutex);               \
        state_->settings.field = std::move(value);         \
    }
TANDREL_SETTER(set_width, std::uint32_t, width)
TANDREL_SETTER(set_height, std::uint32_t, height)
TANDREL_SETTER(set_scales_to_fit, bool, scales_to_fit)
TANDREL_SETTER(set_pixel_format, std::uint32_t, pixel_format)
TANDREL_SETTER(set_minimum_frame_interval, core_media::CMTime, minimum_frame_interval)
TANDREL_SETTER(set_captures_audio, bool, captures_audio)
TANDREL_SETTER(set_excludes_current_process_audio, bool, excludes_current_process_audio)
TANDREL_SETTER(set_sample_rate, std::int64_t, sample_rate)
TANDREL_SETTER(set_channel_count, std::int64_t, channel_count)
TANDREL_SETTER(set_microphone_capture_device_id, std::optional<std::string>, microphone_capture_device_id)
#undef TANDREL_SETTER

bool StreamConfiguration::set_preserves_aspect_ratio(bool value, Error* error) {
    // The host is asked before the lock is taken, so its code never runs under this mutex. A
    // refusal returns early and leaves the earlier value in place.
    if (auto refused = installed_host()->screen_capture().set_preserves_aspect_ratio()) {
        if (error) *error = *refused;
        return false;
    }
    std::lock_guard lock(state_->mutex);
    state_->settings.preserves_aspect_ratio = value;
    return true;
}

bool StreamConfiguration::set_capture_microphone(bool value, Error* error) {
    // As with the aspect ratio, a refusal leaves the stored value unchanged, even when the value
    // passed is false.
    if (auto refused = installed_host()->screen_capture().set_capture_microphone()) {
        if (error) *error = *refused;
        return false;
    }
    std::lock_guard lock(state_->mutex);
    state_->settings.capture_microphone = value;
    return true;
}

StreamConfiguration::Settings StreamConfiguration::settings() const {
    std::lock_guard lock(state_->mutex);
    // The result is a copy made under the lock, so later setters do not alter it. Each setter
    // locks separately, so a copy taken between set_width and set_height holds the new width with
    // the old height.
    return state_->settings;
}

Stream::Stream(std::uint64_t id) : id_(id) { live_streams().created(); }

Stream::~Stream() {
    // The stream is known to the host by id alone, so this tells the host installed at this moment
    // to let go of it. No stop_capture is issued here.
    installed_host()->screen_capture().release_stream(id_);
    live_streams().released();
}

std::shared_ptr<Stream> Stream::init_with_filter(const std::shared_ptr<ContentFilter>& filter,
                                                 const std::shared_ptr<StreamConfiguration>& configuration,
                                                 std::shared_ptr<StreamDelegate> delegate, Error* error) {
    // The delegate's reference is moved to the host, and Stream keeps none. The error pointer goes
    // along unchanged, so filling it is left to the host.
    const auto id = installed_host()->screen_capture().create_stream(filter, configuration, std::move(delegate), error);
    // Zero is the host's answer for no stream, so no Stream is built or counted, and its
    // destructor never releases id 0.
    if (id == 0) return nullptr;
    return std::shared_ptr<Stream>(new Stream(id));
}

bool Stream::add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type, const void* queue,
                               Error* error) {
    // The output's reference passes to the host as well; the Stream does not hold it.
    return installed_host()->screen_capture().add_stream_output(id_, std::move(output), type, queue, error);
}

void Stream::start_capture(const CompletionBlock& completion) {
    installed_host()->screen_capture().start_capture(id_, completion);
}

void Stream::update_content_filter(const std::shared_ptr<ContentFilter>& filter, const CompletionBlock& completion) {
    // The filter is passed on without being stored, so a Stream cannot say which filter it uses
    // now.
    installed_host()->screen_capture().update_content_filter(id_, filter, completion);
}

void Stream::update_configuration(const std::shared_ptr<StreamConfiguration>& configuration,
                                  const CompletionBlock& completion) {
    // The host receives the shared configuration object itself, not a copy of its settings.
    installed_host()->screen_capture().update_configuration(id_, configuration, completion);
}

void Stream::stop_capture(const CompletionBlock& completion) { installed_host()->screen_capture().stop_capture(id_, completion); }

}  // namespace tandrel::platform::sck
