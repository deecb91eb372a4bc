/*
 * Runs the upkeep of a live stream and its shutdown. The run loop waits on the stop channel, and
 * each timeout leads to a tick that checks the followed window and then the microphone. Both steps
 * record a change only when the stream has accepted it, so a refused one can be tried again. The
 * stream pointer doubles as the running flag: finish clears it, and the steps return early without
 * it.
 */
#include "capture/supervisor.hpp"

#include "capture/completion.hpp"
#include "capture/windows.hpp"
#include "detection/system.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tandrel::capture {

Supervisor::Supervisor(std::optional<FollowedWindow> followed, std::optional<std::string> microphone,
                       std::shared_ptr<sck::Stream> stream, std::shared_ptr<Reporter> reporter,
                       std::shared_ptr<sck::StreamConfiguration> configuration)
    : followed_(std::move(followed)),
      microphone_(std::move(microphone)),
      stream_(std::move(stream)),
      reporter_(std::move(reporter)),
      configuration_(std::move(configuration)) {}

void Supervisor::run(runtime::Receiver<StopMessage> stop) {
    for (;;) {
        // The timed receive is both the timer and the stop signal, so a stop does not have to wait
        // out the 2 seconds.
        if (stop.recv_for(tick_interval) || stop.is_closed()) break;
        try {
            // An exception caught here costs one tick: the loop goes on, and finish is still
            // reached at the stop.
            tick();
        } catch (const std::exception& error) {
            diagnostics::write("capture: the supervisor tick failed: {}", error.what());
        }
    }
    finish();
}

void Supervisor::tick() {
    window_step();
    microphone_step();
}

void Supervisor::window_step() {
    if (!followed_ || !stream_) return;
    auto listed = visible_windows();
    if (auto* error = std::get_if<sck::Error>(&listed)) {
        diagnostics::write("capture: listing windows failed: {}", error->text);
        return;
    }
    const auto& windows = std::get<ListedWindows>(listed);
    // Copied before next_target is asked, so the state can be put back if the switch does not
    // succeed.
    const auto kept = followed_->state;
    const auto target = followed_->state.next_target(infos_of(windows), followed_->bundle_id);
    if (!target) return;

    std::optional<std::string> failure;
    if (const auto* window = find_window(windows, target->window_id); window == nullptr) {
        failure = "the window is no longer listed";
    } else {
        sck::Error error;
        auto filter = sck::ContentFilter::init_with_desktop_independent_window(*window, &error);
        if (!filter) {
            failure = error.text;
        } else if (auto refused = await_completion(
                       [&](const sck::CompletionBlock& done) { stream_->update_content_filter(filter, done); })) {
            failure = refused->text;
        }
    }
    if (failure) {
        diagnostics::write("capture: switching to window {} failed: {}", target->window_id, *failure);
        // Without this the state could name a window the stream is not showing, and later ticks
        // would judge from it.
        followed_->state = kept;
    }
}

void Supervisor::microphone_step() {
    if (!stream_ || !configuration_) return;
    const auto uid = detection::system::default_input_device_uid();
    // With no default input device the stream keeps the microphone it has.
    if (!uid) return;
    // An empty microphone_ differs from any uid, so the first device to appear is switched to.
    if (microphone_ == uid) return;
    configuration_->set_microphone_capture_device_id(*uid);
    if (auto refused = await_completion(
            [&](const sck::CompletionBlock& done) { stream_->update_configuration(configuration_, done); })) {
        diagnostics::write("capture: switching the microphone failed: {}", refused->text);
        return;
    }
    // Set only after the update was accepted; a refused switch leaves the old uid, and the next
    // tick tries again.
    microphone_ = uid;
}

void Supervisor::finish() {
    if (!stream_) return;
    // Callbacks that the stop itself causes must find the reporter switched off.
    reporter_->stop();
    if (auto refused = await_completion([&](const sck::CompletionBlock& done) { stream_->stop_capture(done); })) {
        diagnostics::write("capture: stopping the stream failed: {}", refused->text);
    }
    // Released even when the stop was refused, so a second finish returns at the top and does not
    // touch the cleared reporter.
    stream_.reset();
    configuration_.reset();
    reporter_.reset();
}

}  // namespace tandrel::capture
