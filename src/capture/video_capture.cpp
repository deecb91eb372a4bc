/*
 * Builds a ScreenCaptureKit stream for a display or a call window, starts it and hands it to a
 * supervisor thread. The two entry points differ in how they choose the filter and size; both end
 * in start_stream, which configures the stream, attaches the outputs, waits for the start and then
 * spawns the thread. One Reporter holds the sink and is shared by the delegate, the outputs and
 * the supervisor. Errors before the start return directly, while a failure after it must also stop
 * the stream.
 */
#include "capture/video_capture.hpp"

#include "capture/completion.hpp"
#include "capture/fit_size.hpp"
#include "capture/map_error.hpp"
#include "capture/stream_delegate.hpp"
#include "capture/stream_output.hpp"
#include "capture/windows.hpp"
#include "detection/system.hpp"
#include "platform/process_info.hpp"

namespace tandrel::capture {

namespace cm = ::tandrel::platform::core_media;
namespace cv = ::tandrel::platform::core_video;

StartResult start_screen_capture(std::shared_ptr<records::CaptureSink> sink, const SupervisorSpawner& spawn) {
    auto answer = await_shareable_content(false, true);
    if (answer.error) return map_error(*answer.error);
    const auto& content = *answer.content;

    const sck::Display* display = nullptr;
    for (const auto& d : content.displays) {
        // The main display has its origin at 0,0 in the global coordinate space; if none matches,
        // the first listed one is used.
        if (d.frame.x == 0 && d.frame.y == 0) {
            display = &d;
            break;
        }
    }
    if (display == nullptr && !content.displays.empty()) display = &content.displays.front();
    if (display == nullptr) return CaptureError::other("there is no display to record");

    const auto own_pid = ::tandrel::platform::process::current_pid();
    std::vector<sck::RunningApplication> own;
    for (const auto& application : content.applications) {
        // This process's own application is collected so the filter can leave its windows out of
        // the recording.
        if (application.process_id == own_pid) own.push_back(application);
    }

    sck::Error error;
    auto filter = sck::ContentFilter::init_with_display(*display, own, {}, &error);
    if (!filter) return map_error(error);
    const auto size = fit_size(display->width, display->height);
    // No followed window makes the supervisor's window step do nothing, and the handle gets window
    // id 0.
    return start_stream(filter, size.width, size.height, std::move(sink), std::nullopt, 0, spawn);
}

StartResult start_window_capture(const std::string& bundle_id, std::shared_ptr<records::CaptureSink> sink,
                                 const SupervisorSpawner& spawn) {
    auto listed = visible_windows();
    if (auto* error = std::get_if<sck::Error>(&listed)) return map_error(*error);
    const auto& windows = std::get<ListedWindows>(listed);
    auto chosen = window_pick::pick_call_window(infos_of(windows), bundle_id);
    if (!chosen) return CaptureError::no_window();
    // The pick works on plain window infos, but the filter needs the listed window itself, so it
    // is looked up again by id.
    const auto* window = find_window(windows, chosen->window_id);
    if (window == nullptr) return CaptureError::no_window();

    sck::Error error;
    auto filter = sck::ContentFilter::init_with_desktop_independent_window(*window, &error);
    if (!filter) return map_error(error);
    const auto size = fit_size(chosen->width, chosen->height);
    // Copied out first, because the call below moves from chosen and the order in which arguments
    // are evaluated is not fixed.
    const auto window_id = chosen->window_id;
    return start_stream(filter, size.width, size.height, std::move(sink),
                        FollowedWindow{window_pick::CaptureState(std::move(*chosen)), bundle_id}, window_id, spawn);
}

StartResult start_stream(const std::shared_ptr<sck::ContentFilter>& filter, std::uint32_t width, std::uint32_t height,
                         std::shared_ptr<records::CaptureSink> sink, std::optional<FollowedWindow> followed,
                         std::uint32_t window_id, const SupervisorSpawner& spawn) {
    auto configuration = sck::StreamConfiguration::create();
    configuration->set_width(width);
    configuration->set_height(height);
    configuration->set_scales_to_fit(true);
    sck::Error error;
    if (!configuration->set_preserves_aspect_ratio(true, &error)) return map_error(error);
    // Must agree with the format Output::screen accepts, which fails the capture on another one.
    configuration->set_pixel_format(cv::pixel_format::nv12_video_range);
    // One twentieth of a second between frames, so at most 20 frames per second.
    configuration->set_minimum_frame_interval(cm::CMTime{1, 20, cm::time_flag::valid, 0});
    configuration->set_captures_audio(true);
    configuration->set_excludes_current_process_audio(true);
    if (!configuration->set_capture_microphone(true, &error)) return map_error(error);
    // Asks for the rate and layout the sink receives; buffers that arrive at another rate are
    // resampled by the output.
    configuration->set_sample_rate(48'000);
    configuration->set_channel_count(2);

    // From here the sink is reached through the reporter, which the delegate and all three outputs
    // share.
    auto reporter = std::make_shared<Reporter>(std::move(sink));
    auto delegate = std::make_shared<StreamDelegate>(reporter);
    auto stream = sck::Stream::init_with_filter(filter, configuration, delegate, &error);
    if (!stream) return map_error(error);

    auto resamplers = std::make_shared<ResamplerTable>();
    for (const auto type : {sck::OutputType::screen, sck::OutputType::audio, sck::OutputType::microphone}) {
        // The size must equal the configured one, since the output skips frames of other
        // dimensions. The shared table keeps App and Mic apart by its key.
        auto output = std::make_shared<Output>(reporter, resamplers, width, height);
        if (!stream->add_stream_output(std::move(output), type, nullptr, &error)) return map_error(error);
    }
    // Outputs are attached before this, so the first buffers already have a handler.
    if (auto refused = await_completion([&](const sck::CompletionBlock& done) { stream->start_capture(done); })) {
        return map_error(*refused);
    }

    // The uid the supervisor compares against: a tick switches the microphone only once the
    // default device differs from it.
    auto microphone = detection::system::default_input_device_uid();
    // Stream and configuration move into the supervisor, which updates and finally stops them; the
    // local pointers are empty afterwards.
    auto supervisor = std::make_shared<Supervisor>(std::move(followed), std::move(microphone), std::move(stream),
                                                   reporter, std::move(configuration));
    auto [stop_sender, stop_receiver] = runtime::unbounded_channel<StopMessage>();
    // The shared pointer lets the closure be copied without copying the receiver, and the captured
    // supervisor stays alive as long as the closure does.
    auto thread = spawn([supervisor, receiver = std::make_shared<runtime::Receiver<StopMessage>>(
                                         std::move(stop_receiver))]() mutable { supervisor->run(std::move(*receiver)); });
    if (!thread) {
        // The stream already captures: stop it here rather than leave it delivering into a recording that
        // is being given up.
        supervisor->finish();
        return CaptureError::other(thread.error().message);
    }
    // The handle keeps the sending end: a message on it, or the channel closing, ends the
    // supervisor's loop and stops the stream.
    return CaptureHandle(std::move(stop_sender), std::move(*thread), window_id);
}

}  // namespace tandrel::capture
