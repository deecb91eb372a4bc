/*
 * Simulates screen-capture streams: it keeps their settings, filters and outputs, and makes the
 * video frames and audio buffers that fall due while they capture. A request runs through attempt
 * under the core's lock, and its completion is called after the lock is released. A stream is
 * created, given outputs, started, stopped and released, in that order. For delivery, earliest_due
 * picks the next item and take_delivery turns it into a job, which calls the outputs without the
 * lock. Streams, windows, processes and sounds are read under that one lock.
 */
#include "platform/sim/screen_capture.hpp"

#include "platform/sim/media_objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

namespace tandrel::platform::sim {

namespace ca = core_audio;

namespace {

constexpr std::int64_t stop_without_capture = -3808;

sck::Error invalid_parameter() {
    return sck::Error{sck::Error::Kind::system, sck::stream_error_domain, -3812, "invalid parameter"};
}

using Outputs = std::vector<std::pair<sck::OutputType, std::shared_ptr<sck::StreamOutput>>>;

// Hands each sample to the outputs of its type.
PumpJob hand_out(Outputs outputs, std::vector<std::pair<sck::OutputType, SampleBuffer>> samples) {
    // The job owns its own list of outputs and samples, so it can run without the lock, and the
    // outputs stay alive even if the stream is released meanwhile. With no samples it does
    // nothing.
    return [outputs = std::move(outputs), samples = std::move(samples)] {
        for (const auto& [type, sample] : samples) {
            for (const auto& [output_type, output] : outputs) {
                if (output_type == type) output->did_output_sample_buffer(sample.get(), type);
            }
        }
    };
}

}  // namespace

// One stream's state, held by pointer so that its address stays the same as streams_ grows. A
// released stream keeps its place with alive set to false, so an index or pointer taken for a
// delivery stays valid.
struct ScreenCapture::StreamState {
    StreamRecord record;
    std::shared_ptr<sck::ContentFilter> filter;
    std::shared_ptr<sck::StreamDelegate> delegate;
    Outputs outputs;
    // When the next frame and the next audio buffer fall due. They move on only when an item is
    // taken, so a host that is late still finds them waiting.
    runtime::Instant next_frame{};
    runtime::Instant next_audio{};
    // While a stop waits: what fell due up to here is still delivered, nothing after it.
    std::optional<runtime::Instant> stopping_at;
    // Deliveries taken whose outputs have not all returned yet.
    int in_flight = 0;
    // Position of the next sample to produce, counted in sample frames from the start of the
    // capture, so that consecutive buffers join without a gap.
    std::int64_t system_index = 0;
    std::int64_t microphone_index = 0;
    // Number written into the next picture's marks. A new start_capture does not set it back.
    std::uint32_t counter = 0;

    bool has_output(sck::OutputType type) const {
        return std::any_of(outputs.begin(), outputs.end(), [type](const auto& o) { return o.first == type; });
    }
    // Never shorter than a 60th of a second. A setting of 1/30 gives 33333333 ns, while 1/120
    // would give 8333333 ns and is raised to 16666666 ns. A zero or negative setting also means 60
    // a second. The product is taken in 128 bits because a large value times a billion would
    // overflow 64.
    runtime::Duration frame_interval() const {
        const auto& t = record.configuration.minimum_frame_interval;
        runtime::Duration interval = std::chrono::nanoseconds(1'000'000'000 / 60);
        if (t.timescale > 0 && t.value > 0) {
            interval = std::max(interval, std::chrono::nanoseconds(static_cast<std::int64_t>(
                                              static_cast<__int128>(t.value) * 1'000'000'000 / t.timescale)));
        }
        return interval;
    }
    // A source counts only when it is both switched on in the configuration and has an output to
    // go to.
    bool wants_audio() const {
        return (record.configuration.captures_audio && has_output(sck::OutputType::audio)) ||
               (record.configuration.capture_microphone && has_output(sck::OutputType::microphone));
    }
    // Everything due by the stop has been handed to the outputs.
    bool delivered_until(runtime::Instant stop) const {
        return in_flight == 0 && (!has_output(sck::OutputType::screen) || next_frame > stop) &&
               (!wants_audio() || next_audio > stop);
    }
};

ScreenCapture::ScreenCapture(Core& core, Processes& processes, Windows& windows, Permissions& permissions,
                             AudioObjects& objects, Sounds& sounds)
    : core_(core),
      processes_(processes),
      windows_(windows),
      permissions_(permissions),
      objects_(objects),
      sounds_(sounds),
      displays_{sck::Display{1, {0, 0, 1920, 1080}, 1920, 1080}} {
    core_.join(*this);
}

// Defined here because StreamState is complete only in this file, and destroying the streams needs
// the complete type.
ScreenCapture::~ScreenCapture() = default;

// --- the world

void ScreenCapture::set_displays(std::vector<sck::Display> displays) {
    std::lock_guard lock(core_.mutex());
    displays_ = std::move(displays);
}

std::vector<sck::Display> ScreenCapture::displays() const {
    std::lock_guard lock(core_.mutex());
    return displays_;
}

// With nullopt, system audio follows each stream's own configuration.
void ScreenCapture::set_system_audio_format(std::optional<ca::StreamDescription> format) {
    std::lock_guard lock(core_.mutex());
    system_audio_format_ = format;
}

void ScreenCapture::set_refusal(Refusal refusal, std::string text) {
    std::lock_guard lock(core_.mutex());
    refusal_ = refusal;
    refusal_text_ = std::move(text);
}

void ScreenCapture::fail_next(Operation operation, sck::Error error) {
    std::lock_guard lock(core_.mutex());
    faults_.add(operation, std::move(error), std::nullopt, std::nullopt, false);
}

void ScreenCapture::fail_every(Operation operation, sck::Error error) {
    std::lock_guard lock(core_.mutex());
    faults_.add(operation, std::move(error), std::nullopt, std::nullopt, true);
}

// Ends each running capture at once, without delivering what is still due, unlike stop_capture.
// The delegates are collected under the lock and called after it, so they may call back into the
// platform. The result counts the delegates told: a stream without one is stopped but not counted.
std::size_t ScreenCapture::stop_streams_with_error(std::optional<std::string> stop_text, sck::Error error) {
    std::vector<std::shared_ptr<sck::StreamDelegate>> delegates;
    {
        std::lock_guard lock(core_.mutex());
        for (auto& s : streams_) {
            if (!s->record.alive || !s->record.capturing) continue;
            s->record.capturing = false;
            if (s->delegate) delegates.push_back(s->delegate);
        }
    }
    for (const auto& delegate : delegates) {
        delegate->did_stop(stop_text);
        delegate->did_fail(error);
    }
    return delegates.size();
}

std::vector<ScreenCapture::StreamRecord> ScreenCapture::streams() const {
    std::lock_guard lock(core_.mutex());
    std::vector<StreamRecord> out;
    for (const auto& s : streams_) out.push_back(s->record);
    return out;
}

// --- with the lock held

template <typename Body>
std::optional<sck::Error> ScreenCapture::attempt(Call call, Body&& body) {
    return core_.operate(std::move(call), [&](Lock& lock, Call& c) {
        std::optional<sck::Error> error = faults_.take(c.operation);
        if (!error) error = body(lock, c);
        c.result = error ? error->code : 0;
        return error;
    });
}

// A released stream is not found, so a request on its id fails just like one on an id that never
// existed.
ScreenCapture::StreamState* ScreenCapture::stream(std::uint64_t id) {
    for (auto& s : streams_) {
        if (s->record.id == id && s->record.alive) return s.get();
    }
    return nullptr;
}

sck::Error ScreenCapture::refusal_error() const {
    switch (refusal_) {
        case Refusal::declined_code:
            return {sck::Error::Kind::system, sck::stream_error_domain, sck::code::user_declined,
                    "The user declined TCCs for application, window, display capture"};
        case Refusal::permission_denied:
            return {sck::Error::Kind::permission_denied, "tandrel.screen-capture", 1,
                    "screen recording permission denied"};
        case Refusal::text: return {sck::Error::Kind::system, "NSOSStatusErrorDomain", -1, refusal_text_};
    }
    return {};
}

// --- the host's side of the platform calls

void ScreenCapture::shareable_content(bool exclude_desktop_windows, bool on_screen_only,
                                      const sck::ShareableContentBlock& completion) {
    // Declared outside the body so that it outlives the lock. The completion gets a pointer to
    // this local and has to copy what it wants to keep.
    sck::ShareableContent content;
    const auto error = attempt(
        Call{Operation::sc_shareable_content, 0, 0, 0, 0,
             fmt::format("exclude_desktop={} on_screen_only={}", exclude_desktop_windows, on_screen_only)},
        [&](Lock&, Call&) -> std::optional<sck::Error> {
            if (!permissions_.screen_granted_locked()) return refusal_error();
            content.displays = displays_;
            for (const auto& process : processes_.table()) {
                // An application without a bundle id is left out. The bundle id also serves as the
                // name.
                if (process.application && process.bundle_id) {
                    content.applications.push_back({process.pid, *process.bundle_id, *process.bundle_id});
                }
            }
            for (const auto& w : windows_.windows_locked()) {
                if (on_screen_only && !w.on_screen) continue;
                // Windows on a layer below 0 count as desktop windows: layer -1 is left out, layer
                // 0 stays.
                if (exclude_desktop_windows && w.layer < 0) continue;
                sck::Window window{w.window_id, w.title, {w.x, w.y, w.width, w.height}, w.layer, w.on_screen, {}};
                // A window whose owner is unknown or has no bundle id is still listed, only
                // without an owning application.
                if (const auto* owner = processes_.find(w.owner_pid); owner && owner->bundle_id) {
                    window.owning_application = sck::RunningApplication{owner->pid, *owner->bundle_id, *owner->bundle_id};
                }
                content.windows.push_back(std::move(window));
            }
            return std::nullopt;
        });
    // Exactly one of the two arguments is set, and the completion runs before this call returns.
    if (error) {
        completion(nullptr, &*error);
    } else {
        completion(&content, nullptr);
    }
}

// Changes no state; it fails only when a fault is planned for the operation. The same holds for
// the two calls below.
std::optional<sck::Error> ScreenCapture::content_filter(const std::string& target) {
    return attempt(Call{Operation::sc_content_filter, 0, 0, 0, 0, target},
                   [](Lock&, Call&) -> std::optional<sck::Error> { return std::nullopt; });
}

std::optional<sck::Error> ScreenCapture::set_preserves_aspect_ratio() {
    return attempt(Call{Operation::sc_set_preserves_aspect_ratio, 0, 0, 0, 0, {}},
                   [](Lock&, Call&) -> std::optional<sck::Error> { return std::nullopt; });
}

std::optional<sck::Error> ScreenCapture::set_capture_microphone() {
    return attempt(Call{Operation::sc_set_capture_microphone, 0, 0, 0, 0, {}},
                   [](Lock&, Call&) -> std::optional<sck::Error> { return std::nullopt; });
}

std::uint64_t ScreenCapture::create_stream(const std::shared_ptr<sck::ContentFilter>& filter,
                                           const std::shared_ptr<sck::StreamConfiguration>& configuration,
                                           std::shared_ptr<sck::StreamDelegate> delegate, sck::Error* error) {
    // Stays 0 when the stream is not created, which is how the caller sees the failure even if it
    // passed no error pointer.
    std::uint64_t id = 0;
    const auto fault = attempt(Call{Operation::sc_stream_init, 0, 0, 0, 0, {}},
                               [&](Lock&, Call& call) -> std::optional<sck::Error> {
        if (!filter || !configuration) return invalid_parameter();
        auto s = std::make_unique<StreamState>();
        s->record.id = id = next_stream_++;
        // The id is not known when the Call is built, so it is filled in here.
        call.object = static_cast<std::uint32_t>(id);
        // The settings are copied: changing the configuration object later has no effect on the
        // stream until update_configuration.
        s->record.configuration = configuration->settings();
        if (filter->window()) s->record.window_id = filter->window()->window_id;
        if (filter->display()) {
            s->record.display_id = filter->display()->display_id;
            s->record.excluded_pids = filter->display()->excluded_process_ids;
        }
        s->filter = filter;
        s->delegate = std::move(delegate);
        streams_.push_back(std::move(s));
        return std::nullopt;
    });
    if (fault && error) *error = *fault;
    return id;
}

// An unknown id or a second release does nothing. A job already taken holds its own outputs, so an
// output can still receive a sample after this returns.
void ScreenCapture::release_stream(std::uint64_t id) {
    std::shared_ptr<sck::ContentFilter> filter;
    std::shared_ptr<sck::StreamDelegate> delegate;
    Outputs outputs;
    {
        std::lock_guard lock(core_.mutex());
        if (auto* s = stream(id)) {
            s->record.alive = false;
            s->record.capturing = false;
            filter = std::move(s->filter);
            delegate = std::move(s->delegate);
            outputs = std::move(s->outputs);
        }
    }
    // Released here, outside the lock: an output's destructor may call back into the platform.
}

bool ScreenCapture::add_stream_output(std::uint64_t id, std::shared_ptr<sck::StreamOutput> output,
                                      sck::OutputType type, const void* queue, sck::Error* error) {
    const auto fault = attempt(
        Call{Operation::sc_add_stream_output, static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(type), 0, 0, {}},
        [&](Lock&, Call&) -> std::optional<sck::Error> {
            auto* s = stream(id);
            if (s == nullptr || !output) return invalid_parameter();
            // One object may be added for several types, or twice for one; hand_out calls it once
            // for each matching entry.
            s->outputs.emplace_back(type, std::move(output));
            s->record.outputs.push_back(type);
            // One output with its own queue clears the flag for the whole stream, and a later
            // output without a queue does not set it again.
            if (queue != nullptr) s->record.system_queue = false;
            // An output can make something due that earliest_due passed over before, so the core
            // has to look at the schedule again.
            core_.schedule_changed_locked();
            return std::nullopt;
        });
    if (fault && error) *error = *fault;
    return !fault;
}

void ScreenCapture::start_capture(std::uint64_t id, const sck::CompletionBlock& completion) {
    const auto fault = attempt(Call{Operation::sc_start_capture, static_cast<std::uint32_t>(id), 0, 0, 0, {}},
                               [&](Lock&, Call&) -> std::optional<sck::Error> {
        // Permission is checked before the id, so without access even an unknown stream gets the
        // refusal.
        if (!permissions_.screen_granted_locked()) return refusal_error();
        auto* s = stream(id);
        if (s == nullptr) return sck::Error{sck::Error::Kind::system, sck::stream_error_domain, -3802, "no such stream"};
        const auto now = core_.clock()->now();
        s->record.capturing = true;
        s->stopping_at.reset();
        s->record.capture_started = now;
        // The first frame is due at once, but the first audio buffer only a cycle later, when the
        // sound it carries has been heard.
        s->next_frame = now;
        s->next_audio = now + audio_cycle;
        s->system_index = s->microphone_index = 0;
        core_.schedule_changed_locked();
        return std::nullopt;
    });
    completion(fault ? &*fault : nullptr);
}

void ScreenCapture::update_content_filter(std::uint64_t id, const std::shared_ptr<sck::ContentFilter>& filter,
                                          const sck::CompletionBlock& completion) {
    // Keeps the old filter alive until this function ends, so that its destructor does not run
    // under the lock.
    std::shared_ptr<sck::ContentFilter> previous;  // released after the lock
    std::string text;
    if (filter && filter->window()) text = fmt::format("window {}", filter->window()->window_id);
    const auto fault = attempt(
        Call{Operation::sc_update_content_filter, static_cast<std::uint32_t>(id), 0, 0, 0, std::move(text)},
        [&](Lock&, Call&) -> std::optional<sck::Error> {
            auto* s = stream(id);
            if (s == nullptr || !filter) return invalid_parameter();
            previous = std::exchange(s->filter, filter);
            // Both ids are cleared first: frame looks at the window id before the display id, so
            // one left over from the old filter would hide a new display.
            s->record.window_id.reset();
            s->record.display_id.reset();
            if (filter->window()) s->record.window_id = filter->window()->window_id;
            if (filter->display()) s->record.display_id = filter->display()->display_id;
            return std::nullopt;
        });
    completion(fault ? &*fault : nullptr);
}

void ScreenCapture::update_configuration(std::uint64_t id,
                                         const std::shared_ptr<sck::StreamConfiguration>& configuration,
                                         const sck::CompletionBlock& completion) {
    const auto fault = attempt(Call{Operation::sc_update_configuration, static_cast<std::uint32_t>(id), 0, 0, 0, {}},
                               [&](Lock&, Call& call) -> std::optional<sck::Error> {
        auto* s = stream(id);
        if (s == nullptr || !configuration) return invalid_parameter();
        s->record.configuration = configuration->settings();
        // New audio switches can change what is due. A next frame already planned keeps its
        // instant, and a new interval counts from there.
        core_.schedule_changed_locked();
        call.text = s->record.configuration.microphone_capture_device_id.value_or("");
        return std::nullopt;
    });
    completion(fault ? &*fault : nullptr);
}

void ScreenCapture::stop_capture(std::uint64_t id, const sck::CompletionBlock& completion) {
    const auto fault = attempt(Call{Operation::sc_stop_capture, static_cast<std::uint32_t>(id), 0, 0, 0, {}},
                               [&](Lock& lock, Call&) -> std::optional<sck::Error> {
        auto* s = stream(id);
        // A second stop while the first still waits gets the same error as a stop without a
        // capture.
        if (s == nullptr || !s->record.capturing || s->stopping_at) {
            return sck::Error{sck::Error::Kind::system, sck::stream_error_domain, stop_without_capture,
                              "The stream is not running"};
        }
        // What was captured before the stop is handed over first, however late the host is with it.
        const auto stop = core_.clock()->now();
        s->stopping_at = stop;
        s->record.stopping = true;
        // A delivery needs the lock to count itself as finished, so the lock is handed to the
        // wait. For a stream at 1/30 started at 0 and stopped at 100 ms, with the host keeping up,
        // the frames at 0, 33.3, 66.7 and just under 100 ms are delivered; the next is due at
        // 133.3 ms, so the wait ends.
        core_.wait_delivered(lock, [&] { return s->delivered_until(stop); });
        s->stopping_at.reset();
        s->record.stopping = false;
        // Cleared only after the wait: earliest_due passes over streams that are not capturing, so
        // the remaining items would never be taken and the wait would not end.
        s->record.capturing = false;
        return std::nullopt;
    });
    completion(fault ? &*fault : nullptr);
}

// --- delivery: frames (kind 0) and audio buffers (kind 1)

std::optional<DueItem> ScreenCapture::earliest_due(runtime::Instant now) {
    std::optional<DueItem> earliest;
    auto consider = [&](runtime::Instant due, int kind, std::size_t index) {
        // Skips what is not due yet and, while a stop waits, what falls due after the stop.
        if (due > now || (streams_[index]->stopping_at && due > *streams_[index]->stopping_at)) return;
        if (!earliest || std::tie(due, kind, index) < std::tie(earliest->due, earliest->kind, earliest->index)) {
            earliest = DueItem{due, kind, index};
        }
    };
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        const auto& s = *streams_[i];
        if (!s.record.alive || !s.record.capturing) continue;
        if (s.has_output(sck::OutputType::screen)) consider(s.next_frame, 0, i);
        if (s.wants_audio()) consider(s.next_audio, 1, i);
    }
    return earliest;
}

// Call with the lock held and an item just given by earliest_due. The job it returns must run
// without the lock, because it takes the lock itself at the end.
PumpJob ScreenCapture::take_delivery(const DueItem& item) {
    auto& s = *streams_[item.index];
    // Building the job also moves next_frame or next_audio on, so the same item is not found
    // again.
    auto job = item.kind == 0 ? frame(s, item.due) : audio(s, item.due);
    ++s.in_flight;
    return [this, stream = &s, job = std::move(job)] {
        // The count drops only after the outputs have returned, so stop_capture does not complete
        // while one is still busy with a sample.
        job();
        std::lock_guard lock(core_.mutex());
        --stream->in_flight;
    };
}

PumpJob ScreenCapture::frame(StreamState& s, runtime::Instant due) {
    const auto& settings = s.record.configuration;
    // A picture is of the screen as it is: screen capture keeps no more than its queue's depth of frames
    // for an output that is behind, so a host that fell behind starts again from the oldest frame the queue
    // still holds. Audio is never skipped.
    const auto interval = s.frame_interval();
    const auto oldest_kept = core_.clock()->now() - interval * (std::max<std::int64_t>(1, settings.queue_depth) - 1);
    // Moves forward by whole intervals, rounded up, so the frame stays on the stream's own grid.
    // With a depth of 3, an interval of 100 ms, a frame due at 0 and now at 1050 ms, the oldest
    // kept instant is 850 ms; that makes 9 intervals and the frame becomes the one at 900 ms. A
    // depth below 1 counts as 1.
    if (due < oldest_kept) due += interval * ((oldest_kept - due + interval - runtime::Duration{1}) / interval);
    std::optional<std::uint32_t> source;
    if (s.record.window_id) {
        for (const auto& w : windows_.windows_locked()) {
            // A window that is closed or off screen leaves source empty. A display needs no such
            // check.
            if (w.window_id == *s.record.window_id && w.on_screen) source = w.window_id;
        }
    } else if (s.record.display_id) {
        source = *s.record.display_id;
    }
    VideoSample spec;
    spec.width = settings.width;
    spec.height = settings.height;
    spec.pixel_format = settings.pixel_format;
    // The time is when the frame was due, not when it is made, so a late host does not shift the
    // timestamps.
    spec.presentation = nanoseconds_time(nanos_of(due));
    if (source) {
        // Only a real picture takes a number and counts in the record. Without a source the sample
        // is idle and has no pixel buffer, but it still comes at the normal rate.
        spec.marks = FrameMarks{*source, s.counter++};
        ++s.record.frames;
    } else {
        spec.status = sck::frame_status::idle;
        spec.pixel_buffer = false;
    }
    // Counted from the due instant rather than from now, so small delays do not add up.
    s.next_frame = due + interval;
    return hand_out(s.outputs, {{sck::OutputType::screen, make_video_sample(spec)}});
}

PumpJob ScreenCapture::audio(StreamState& s, runtime::Instant due) {
    const auto& settings = s.record.configuration;
    // A buffer is delivered once its cycle has been heard, and carries the instant of its first sample.
    const auto presentation = nanoseconds_time(nanos_of(due - audio_cycle));
    std::vector<std::pair<sck::OutputType, SampleBuffer>> samples;
    if (settings.captures_audio && s.has_output(sck::OutputType::audio)) {
        // A format set for the whole host wins over the stream's. Otherwise the configuration
        // decides, with at least one channel.
        auto format = system_audio_format_.value_or(
            pcm_format(static_cast<double>(settings.sample_rate),
                       static_cast<std::uint32_t>(std::max<std::int64_t>(1, settings.channel_count)), 32, true, false));
        const auto frames = frames_per_cycle(format.sample_rate);
        const bool exclude_own = settings.excludes_current_process_audio;
        // The lock is already held here, so the _locked form is used; own_pid would take the mutex
        // again.
        const auto own_pid = processes_.own_pid_locked();
        // The predicate says which processes are heard: all of them, except this program when the
        // configuration excludes its own sound.
        auto mono = sounds_.mix(frames, s.system_index, format.sample_rate,
                                [&](std::int32_t pid, ca::AudioObjectID) { return !(exclude_own && pid == own_pid); });
        s.system_index += static_cast<std::int64_t>(frames);
        samples.emplace_back(sck::OutputType::audio, make_audio_sample({presentation, format, encode(mono, format)}));
    }
    if (settings.capture_microphone && s.has_output(sck::OutputType::microphone)) {
        // Looked up anew for each buffer, so a change of the default input is heard from the next
        // one. A named device that is missing does not fall back to the default: no microphone
        // sample is made and microphone_index stands still.
        const Device* device = settings.microphone_capture_device_id
                                   ? objects_.find_device(*settings.microphone_capture_device_id)
                                   : objects_.default_input_locked();
        if (device && !device->input_streams.empty()) {
            auto format = device->input_streams.front();
            // Screen capture hands microphone audio over as planar floats at the device's rate.
            format = pcm_format(format.sample_rate, std::max<std::uint32_t>(1, format.channels_per_frame), 32, true,
                                false);
            const auto frames = frames_per_cycle(format.sample_rate);
            auto mono = sounds_.device_mono(device->uid, frames, s.microphone_index, format.sample_rate);
            // The next buffer continues where this one ended: with 480 frames to a cycle the
            // positions are 0, 480, 960.
            s.microphone_index += static_cast<std::int64_t>(frames);
            samples.emplace_back(sck::OutputType::microphone,
                                 make_audio_sample({presentation, format, encode(mono, format)}));
        }
    }
    // Moves on even when no sample was made; otherwise the same cycle would stay due and a waiting
    // stop would never finish.
    s.next_audio = due + audio_cycle;
    return hand_out(s.outputs, std::move(samples));
}

}  // namespace tandrel::platform::sim
