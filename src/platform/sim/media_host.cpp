#include "platform/sim/media_host.hpp"

#include "platform/live_objects.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/media_objects.hpp"
#include "platform/tap_description.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <variant>

namespace tandrel::platform::core_audio {
// An IO procedure's id: its address is the id, its number only helps reading the call log.
struct IOProcObject {
    std::uint64_t number = 0;
};
}  // namespace tandrel::platform::core_audio

namespace tandrel::platform::sim {

namespace ca = core_audio;
using namespace std::chrono_literals;

namespace {

constexpr ca::AudioObjectID first_media_object = 1'000'000;
constexpr runtime::Duration audio_cycle = 10ms;
constexpr std::int64_t stop_without_capture = -3808;

LiveCounter& live_taps() {
    static LiveCounter counter{"process tap"};
    return counter;
}
LiveCounter& live_aggregates() {
    static LiveCounter counter{"aggregate device"};
    return counter;
}
LiveCounter& live_io_procs() {
    static LiveCounter counter{"io proc"};
    return counter;
}

std::int64_t nanos_of(runtime::Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::uint64_t ticks_of_nanos(std::uint64_t nanos) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(nanos) * host_ticks_per_second / 1'000'000'000u);
}

struct ScFault {
    Operation operation;
    sck::Error error;
    bool every;
};

// Samples of one 10 ms buffer for one stream format, laid out as the format says.
std::vector<core_media::SampleBufferObject::AudioData> encode(const std::vector<float>& mono,
                                                               const ca::StreamDescription& format) {
    const std::uint32_t channels = std::max<std::uint32_t>(1, format.channels_per_frame);
    const bool is_float = (format.format_flags & ca::format_flag::is_float) != 0;
    const bool interleaved = (format.format_flags & ca::format_flag::non_interleaved) == 0;
    const std::uint32_t bits = is_float ? 32 : format.bits_per_channel;
    auto value = [&](std::size_t frame, std::uint32_t channel) {
        return channel == 0 ? mono[frame] : mono[frame] * 0.5f;
    };
    auto put = [&](std::vector<std::uint8_t>& out, float v) {
        v = std::clamp(v, -1.0f, 1.0f);
        if (bits == 16) {
            const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
            const auto* p = reinterpret_cast<const std::uint8_t*>(&s);
            out.insert(out.end(), p, p + 2);
        } else if (bits == 32 && !is_float) {
            const auto s = static_cast<std::int32_t>(std::llround(static_cast<double>(v) * 2147483647.0));
            const auto* p = reinterpret_cast<const std::uint8_t*>(&s);
            out.insert(out.end(), p, p + 4);
        } else {
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            out.insert(out.end(), p, p + 4);
        }
    };
    std::vector<core_media::SampleBufferObject::AudioData> buffers;
    if (interleaved) {
        core_media::SampleBufferObject::AudioData data;
        data.channels = channels;
        for (std::size_t f = 0; f < mono.size(); ++f) {
            for (std::uint32_t c = 0; c < channels; ++c) put(data.bytes, value(f, c));
        }
        buffers.push_back(std::move(data));
    } else {
        for (std::uint32_t c = 0; c < channels; ++c) {
            core_media::SampleBufferObject::AudioData data;
            data.channels = 1;
            for (std::size_t f = 0; f < mono.size(); ++f) put(data.bytes, value(f, c));
            buffers.push_back(std::move(data));
        }
    }
    return buffers;
}

std::size_t frames_per_cycle(double rate) {
    return static_cast<std::size_t>(std::max<long long>(1, std::llround(rate * 0.01)));
}

}  // namespace

struct MediaHost::Impl {
    struct StreamState {
        StreamRecord record;
        std::shared_ptr<sck::ContentFilter> filter;
        std::shared_ptr<sck::StreamDelegate> delegate;
        std::vector<std::pair<sck::OutputType, std::shared_ptr<sck::StreamOutput>>> outputs;
        runtime::Instant next_frame{};
        runtime::Instant next_audio{};
        std::int64_t system_index = 0;
        std::int64_t microphone_index = 0;
        std::uint32_t counter = 0;

        bool has_output(sck::OutputType type) const {
            return std::any_of(outputs.begin(), outputs.end(), [type](const auto& o) { return o.first == type; });
        }
        runtime::Duration frame_interval() const {
            const auto& t = record.configuration.minimum_frame_interval;
            runtime::Duration interval = std::chrono::nanoseconds(1'000'000'000 / 60);
            if (t.timescale > 0 && t.value > 0) {
                interval = std::max(interval, std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                  static_cast<__int128>(t.value) * 1'000'000'000 / t.timescale)));
            }
            return interval;
        }
        bool wants_audio() const {
            return (record.configuration.captures_audio && has_output(sck::OutputType::audio)) ||
                   (record.configuration.capture_microphone && has_output(sck::OutputType::microphone));
        }
    };
    struct TapState {
        TapRecord record;
        ca::StreamDescription format;
    };
    struct AggregateState {
        AggregateRecord record;
        std::optional<std::string> subdevice_uid;
        std::optional<std::string> tap_uuid;
    };
    struct IOProcState {
        IOProcRecord record;
        std::unique_ptr<ca::IOProcObject> handle;
        ca::AudioDeviceIOProc proc = nullptr;
        void* client = nullptr;
        runtime::Instant next_due{};
        std::int64_t next_index = 0;
        int in_flight = 0;
    };

    mutable std::mutex mutex;
    std::condition_variable idle;
    std::vector<sck::Display> displays{sck::Display{1, {0, 0, 1920, 1080}, 1920, 1080}};
    std::map<std::int32_t, Voice> voices;
    std::map<std::string, Voice> device_voices;
    ca::StreamDescription tap_format = float_stereo_format(48'000, 2);
    std::optional<ca::StreamDescription> system_audio_format;
    bool host_time_missing = false;
    Refusal refusal = Refusal::declined_code;
    std::string refusal_text = "The operation is not authorized";
    std::vector<ScFault> faults;
    std::function<void(Operation)> observer;
    std::vector<StreamState> streams;
    std::vector<TapState> taps;
    std::vector<AggregateState> aggregates;
    std::vector<IOProcState> io_procs;
    std::uint64_t next_stream = 1;
    std::uint64_t next_proc = 1;
    ca::AudioObjectID next_object = first_media_object;

    StreamState* stream(std::uint64_t id) {
        for (auto& s : streams) {
            if (s.record.id == id && s.record.alive) return &s;
        }
        return nullptr;
    }
    TapState* tap(ca::AudioObjectID id) {
        for (auto& t : taps) {
            if (t.record.id == id && t.record.alive) return &t;
        }
        return nullptr;
    }
    TapState* tap_by_uuid(const std::string& uuid) {
        for (auto& t : taps) {
            if (t.record.uuid == uuid && t.record.alive) return &t;
        }
        return nullptr;
    }
    AggregateState* aggregate(ca::AudioObjectID id) {
        for (auto& a : aggregates) {
            if (a.record.id == id && a.record.alive) return &a;
        }
        return nullptr;
    }
    IOProcState* io_proc(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) {
        for (auto& p : io_procs) {
            if (p.handle.get() == id && p.record.device == device && p.record.alive) return &p;
        }
        return nullptr;
    }

    std::optional<sck::Error> take_fault(Operation operation) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->operation != operation) continue;
            auto error = it->error;
            if (!it->every) faults.erase(it);
            return error;
        }
        return std::nullopt;
    }

    sck::Error refusal_error() const {
        switch (refusal) {
            case Refusal::declined_code:
                return {sck::Error::Kind::system, sck::stream_error_domain, sck::code::user_declined,
                        "The user declined TCCs for application, window, display capture"};
            case Refusal::permission_denied:
                return {sck::Error::Kind::permission_denied, "tandrel.screen-capture", 1,
                        "screen recording permission denied"};
            case Refusal::text: return {sck::Error::Kind::system, "NSOSStatusErrorDomain", -1, refusal_text};
        }
        return {};
    }
};

MediaHost::MediaHost(Host& host) : host_(host), impl_(std::make_unique<Impl>()) {}
MediaHost::~MediaHost() = default;

// --- the world

void MediaHost::set_displays(std::vector<sck::Display> displays) {
    std::lock_guard lock(impl_->mutex);
    impl_->displays = std::move(displays);
}

std::vector<sck::Display> MediaHost::displays() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->displays;
}

void MediaHost::set_voice(std::int32_t pid, Voice voice) {
    host_.register_audio(pid);
    std::lock_guard lock(impl_->mutex);
    impl_->voices[pid] = std::move(voice);
}

void MediaHost::set_device_voice(const std::string& uid, Voice voice) {
    std::lock_guard lock(impl_->mutex);
    impl_->device_voices[uid] = std::move(voice);
}

void MediaHost::set_tap_format(ca::StreamDescription format) {
    std::lock_guard lock(impl_->mutex);
    impl_->tap_format = format;
}

void MediaHost::set_system_audio_format(std::optional<ca::StreamDescription> format) {
    std::lock_guard lock(impl_->mutex);
    impl_->system_audio_format = format;
}

void MediaHost::set_host_time_missing(bool missing) {
    std::lock_guard lock(impl_->mutex);
    impl_->host_time_missing = missing;
}

void MediaHost::set_call_observer(std::function<void(Operation)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

void MediaHost::observe(Operation operation) {
    std::function<void(Operation)> observer;
    {
        std::lock_guard lock(impl_->mutex);
        observer = impl_->observer;
    }
    if (observer) observer(operation);
}

void MediaHost::set_refusal(Refusal refusal, std::string text) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusal = refusal;
    impl_->refusal_text = std::move(text);
}

void MediaHost::fail_next(Operation operation, sck::Error error) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(ScFault{operation, std::move(error), false});
}

void MediaHost::fail_every(Operation operation, sck::Error error) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(ScFault{operation, std::move(error), true});
}

std::size_t MediaHost::stop_streams_with_error(std::optional<std::string> stop_text, sck::Error error) {
    std::vector<std::shared_ptr<sck::StreamDelegate>> delegates;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& s : impl_->streams) {
            if (!s.record.alive || !s.record.capturing) continue;
            s.record.capturing = false;
            if (s.delegate) delegates.push_back(s.delegate);
        }
    }
    for (const auto& delegate : delegates) {
        delegate->did_stop(stop_text);
        delegate->did_fail(error);
    }
    return delegates.size();
}

// --- records

std::vector<MediaHost::StreamRecord> MediaHost::streams() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<StreamRecord> out;
    for (const auto& s : impl_->streams) out.push_back(s.record);
    return out;
}

std::vector<MediaHost::TapRecord> MediaHost::taps() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<TapRecord> out;
    for (const auto& t : impl_->taps) out.push_back(t.record);
    return out;
}

std::vector<MediaHost::AggregateRecord> MediaHost::aggregates() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<AggregateRecord> out;
    for (const auto& a : impl_->aggregates) out.push_back(a.record);
    return out;
}

std::vector<MediaHost::IOProcRecord> MediaHost::io_procs() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<IOProcRecord> out;
    for (const auto& p : impl_->io_procs) out.push_back(p.record);
    return out;
}

// --- delivery

namespace {

struct StreamDelivery {
    std::vector<std::pair<sck::OutputType, std::shared_ptr<sck::StreamOutput>>> outputs;
    std::vector<std::pair<sck::OutputType, SampleBuffer>> samples;
};

struct IoDelivery {
    ca::AudioDeviceIOProc proc = nullptr;
    void* client = nullptr;
    ca::AudioObjectID device = 0;
    ca::AudioDeviceIOProcID id = nullptr;
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<ca::AudioBuffer> buffers;
    ca::AudioTimeStamp now{};
    ca::AudioTimeStamp input_time{};
};

}  // namespace

void MediaHost::pump() {
    const auto& clock = host_.clock();
    const auto own_pid = host_.own_pid();
    for (;;) {
        host_.apply_due();
        std::variant<std::monostate, StreamDelivery, IoDelivery> delivery;
        {
            std::unique_lock lock(impl_->mutex);
            const auto now = clock->now();
            // The earliest due item: (time, kind 0 frame / 1 stream audio / 2 io, index).
            std::optional<std::tuple<runtime::Instant, int, std::size_t>> earliest;
            auto consider = [&](runtime::Instant due, int kind, std::size_t index) {
                if (due > now) return;
                if (!earliest || std::make_tuple(due, kind, index) < *earliest) earliest = std::make_tuple(due, kind, index);
            };
            for (std::size_t i = 0; i < impl_->streams.size(); ++i) {
                const auto& s = impl_->streams[i];
                if (!s.record.alive || !s.record.capturing) continue;
                if (s.has_output(sck::OutputType::screen)) consider(s.next_frame, 0, i);
                if (s.wants_audio()) consider(s.next_audio, 1, i);
            }
            for (std::size_t i = 0; i < impl_->io_procs.size(); ++i) {
                const auto& p = impl_->io_procs[i];
                if (p.record.alive && p.record.started) consider(p.next_due, 2, i);
            }
            if (!earliest) return;
            const auto [due, kind, index] = *earliest;

            // Everything a voice mix needs: the pids that still have a process object, and their objects.
            auto voice_objects = [&] {
                std::vector<std::pair<std::int32_t, std::optional<ca::AudioObjectID>>> objects;
                for (const auto& [pid, voice] : impl_->voices) objects.emplace_back(pid, host_.process_object(pid));
                return objects;
            };
            auto mix = [&](std::size_t frames, std::int64_t first, double rate, const std::function<bool(std::int32_t, ca::AudioObjectID)>& heard) {
                std::vector<float> mono(frames, 0.0f);
                for (const auto& [pid, object] : voice_objects()) {
                    if (!object || !heard(pid, *object)) continue;
                    const auto& voice = impl_->voices.at(pid);
                    for (std::size_t f = 0; f < frames; ++f) mono[f] += voice.at(first + static_cast<std::int64_t>(f), rate);
                }
                return mono;
            };
            auto device_mono = [&](const std::string& uid, std::size_t frames, std::int64_t first, double rate) {
                std::vector<float> mono(frames, 0.0f);
                if (auto it = impl_->device_voices.find(uid); it != impl_->device_voices.end()) {
                    for (std::size_t f = 0; f < frames; ++f) mono[f] = it->second.at(first + static_cast<std::int64_t>(f), rate);
                }
                return mono;
            };

            if (kind == 0) {
                auto& s = impl_->streams[index];
                StreamDelivery d;
                d.outputs = s.outputs;
                const auto& settings = s.record.configuration;
                std::optional<std::uint32_t> source;
                if (s.record.window_id) {
                    for (const auto& w : host_.windows()) {
                        if (w.window_id == *s.record.window_id && w.on_screen) source = w.window_id;
                    }
                } else if (s.record.display_id) {
                    source = *s.record.display_id;
                }
                VideoSample spec;
                spec.width = settings.width;
                spec.height = settings.height;
                spec.pixel_format = settings.pixel_format;
                spec.presentation = nanoseconds_time(nanos_of(due));
                if (source) {
                    spec.marks = FrameMarks{*source, s.counter++};
                    ++s.record.frames;
                } else {
                    spec.status = sck::frame_status::idle;
                    spec.pixel_buffer = false;
                }
                d.samples.emplace_back(sck::OutputType::screen, make_video_sample(spec));
                s.next_frame = due + s.frame_interval();
                delivery = std::move(d);
            } else if (kind == 1) {
                auto& s = impl_->streams[index];
                StreamDelivery d;
                d.outputs = s.outputs;
                const auto& settings = s.record.configuration;
                const auto presentation = nanoseconds_time(nanos_of(due));
                if (settings.captures_audio && s.has_output(sck::OutputType::audio)) {
                    auto format = impl_->system_audio_format.value_or(
                        pcm_format(static_cast<double>(settings.sample_rate),
                                   static_cast<std::uint32_t>(std::max<std::int64_t>(1, settings.channel_count)), 32,
                                   true, false));
                    const auto frames = frames_per_cycle(format.sample_rate);
                    const bool exclude_own = settings.excludes_current_process_audio;
                    auto mono = mix(frames, s.system_index, format.sample_rate,
                                    [&](std::int32_t pid, ca::AudioObjectID) { return !(exclude_own && pid == own_pid); });
                    s.system_index += static_cast<std::int64_t>(frames);
                    d.samples.emplace_back(sck::OutputType::audio,
                                           make_audio_sample({presentation, format, encode(mono, format)}));
                }
                if (settings.capture_microphone && s.has_output(sck::OutputType::microphone)) {
                    std::optional<Device> device;
                    if (settings.microphone_capture_device_id) {
                        if (auto id = host_.device_id(*settings.microphone_capture_device_id)) device = host_.device(*id);
                    } else if (auto id = host_.default_input_id()) {
                        device = host_.device(*id);
                    }
                    if (device && !device->input_streams.empty()) {
                        auto format = device->input_streams.front();
                        // Screen capture hands microphone audio over as planar floats at the device's rate.
                        format = pcm_format(format.sample_rate, std::max<std::uint32_t>(1, format.channels_per_frame),
                                            32, true, false);
                        const auto frames = frames_per_cycle(format.sample_rate);
                        auto mono = device_mono(device->uid, frames, s.microphone_index, format.sample_rate);
                        s.microphone_index += static_cast<std::int64_t>(frames);
                        d.samples.emplace_back(sck::OutputType::microphone,
                                               make_audio_sample({presentation, format, encode(mono, format)}));
                    }
                }
                s.next_audio = due + audio_cycle;
                delivery = std::move(d);
            } else {
                auto& p = impl_->io_procs[index];
                IoDelivery d;
                d.proc = p.proc;
                d.client = p.client;
                d.device = p.record.device;
                d.id = p.handle.get();
                const auto first_sample_time = due - audio_cycle;
                std::vector<core_media::SampleBufferObject::AudioData> buffers;
                double rate = 48'000;
                auto add_device_inputs = [&](const Device& device) {
                    for (const auto& format : device.input_streams) {
                        rate = format.sample_rate > 0 ? format.sample_rate : 48'000;
                        auto mono = device_mono(device.uid, frames_per_cycle(rate), p.next_index, rate);
                        for (auto& b : encode(mono, format)) buffers.push_back(std::move(b));
                    }
                };
                if (auto* aggregate = impl_->aggregate(p.record.device)) {
                    if (aggregate->subdevice_uid) {
                        if (auto id = host_.device_id(*aggregate->subdevice_uid)) {
                            if (auto device = host_.device(*id)) add_device_inputs(*device);
                        }
                    }
                    if (auto* t = aggregate->tap_uuid ? impl_->tap_by_uuid(*aggregate->tap_uuid) : nullptr) {
                        rate = t->format.sample_rate > 0 ? t->format.sample_rate : 48'000;
                        const auto& record = t->record;
                        auto mono = mix(frames_per_cycle(rate), p.next_index, rate, [&](std::int32_t, ca::AudioObjectID object) {
                            const bool listed = std::find(record.processes.begin(), record.processes.end(), object) !=
                                                record.processes.end();
                            return record.exclusive ? !listed : listed;
                        });
                        for (auto& b : encode(mono, t->format)) buffers.push_back(std::move(b));
                    }
                } else if (auto device = host_.device(p.record.device)) {
                    add_device_inputs(*device);
                }
                d.storage.reserve(buffers.size());
                for (auto& b : buffers) {
                    d.storage.push_back(std::move(b.bytes));
                    d.buffers.push_back(ca::AudioBuffer{b.channels, static_cast<std::uint32_t>(d.storage.back().size()),
                                                        d.storage.back().data()});
                }
                const auto ticks = ticks_of_nanos(static_cast<std::uint64_t>(nanos_of(first_sample_time)));
                d.input_time.sample_time = static_cast<double>(p.next_index);
                d.input_time.host_time = ticks;
                d.input_time.rate_scalar = 1.0;
                d.input_time.flags = impl_->host_time_missing ? ca::time_stamp_flag::sample_time_valid
                                                              : ca::time_stamp_flag::sample_time_valid |
                                                                    ca::time_stamp_flag::host_time_valid;
                d.now = d.input_time;
                d.now.host_time = ticks_of_nanos(static_cast<std::uint64_t>(nanos_of(due)));
                p.next_index += static_cast<std::int64_t>(frames_per_cycle(rate));
                p.next_due = due + audio_cycle;
                ++p.record.cycles;
                ++p.in_flight;
                delivery = std::move(d);
            }
        }

        if (auto* d = std::get_if<StreamDelivery>(&delivery)) {
            for (const auto& [type, sample] : d->samples) {
                for (const auto& [output_type, output] : d->outputs) {
                    if (output_type == type) output->did_output_sample_buffer(sample.get(), type);
                }
            }
        } else if (auto* io = std::get_if<IoDelivery>(&delivery)) {
            ca::AudioBufferList input{static_cast<std::uint32_t>(io->buffers.size()), io->buffers.data()};
            ca::AudioBufferList output{};
            io->proc(io->device, &io->now, &input, &io->input_time, &output, &io->now, io->client);
            std::lock_guard lock(impl_->mutex);
            for (auto& p : impl_->io_procs) {
                if (p.handle.get() == io->id) --p.in_flight;
            }
            impl_->idle.notify_all();
        }
    }
}

// --- screen capture

void MediaHost::shareable_content(bool exclude_desktop_windows, bool on_screen_only,
                                  const sck::ShareableContentBlock& completion) {
    std::optional<sck::Error> error;
    sck::ShareableContent content;
    {
        std::lock_guard lock(impl_->mutex);
        error = impl_->take_fault(Operation::sc_shareable_content);
        if (!error && !host_.screen().granted) error = impl_->refusal_error();
        if (!error) {
            content.displays = impl_->displays;
            for (const auto& pid : host_.process_ids()) {
                auto process = host_.process(pid);
                if (process && process->application && process->bundle_id) {
                    content.applications.push_back({process->pid, *process->bundle_id, *process->bundle_id});
                }
            }
            for (const auto& w : host_.windows()) {
                if (on_screen_only && !w.on_screen) continue;
                if (exclude_desktop_windows && w.layer < 0) continue;
                sck::Window window{w.window_id, w.title, {w.x, w.y, w.width, w.height}, w.layer, w.on_screen, {}};
                auto process = host_.process(w.owner_pid);
                if (process && process->bundle_id) {
                    window.owning_application = sck::RunningApplication{process->pid, *process->bundle_id, *process->bundle_id};
                }
                content.windows.push_back(std::move(window));
            }
        }
    }
    host_.record(Call{Operation::sc_shareable_content, 0, 0, 0, error ? error->code : 0,
                      fmt::format("exclude_desktop={} on_screen_only={}", exclude_desktop_windows, on_screen_only)});
    if (error) {
        completion(nullptr, &*error);
    } else {
        completion(&content, nullptr);
    }
}

std::optional<sck::Error> MediaHost::refuses(Operation operation, std::string text) {
    std::optional<sck::Error> error;
    {
        std::lock_guard lock(impl_->mutex);
        error = impl_->take_fault(operation);
    }
    host_.record(Call{operation, 0, 0, 0, error ? error->code : 0, std::move(text)});
    return error;
}

std::uint64_t MediaHost::create_stream(const std::shared_ptr<sck::ContentFilter>& filter,
                                       const std::shared_ptr<sck::StreamConfiguration>& configuration,
                                       std::shared_ptr<sck::StreamDelegate> delegate, sck::Error* error) {
    std::uint64_t id = 0;
    std::optional<sck::Error> fault;
    {
        std::lock_guard lock(impl_->mutex);
        fault = impl_->take_fault(Operation::sc_stream_init);
        if (!fault && (!filter || !configuration)) {
            fault = sck::Error{sck::Error::Kind::system, sck::stream_error_domain, -3812, "invalid parameter"};
        }
        if (!fault) {
            Impl::StreamState s;
            s.record.id = id = impl_->next_stream++;
            s.record.configuration = configuration->settings();
            if (filter->window()) s.record.window_id = filter->window()->window_id;
            if (filter->display()) {
                s.record.display_id = filter->display()->display_id;
                s.record.excluded_pids = filter->display()->excluded_process_ids;
            }
            s.filter = filter;
            s.delegate = std::move(delegate);
            impl_->streams.push_back(std::move(s));
        }
    }
    host_.record(Call{Operation::sc_stream_init, static_cast<std::uint32_t>(id), 0, 0, fault ? fault->code : 0, {}});
    if (fault && error) *error = *fault;
    return id;
}

void MediaHost::release_stream(std::uint64_t id) {
    std::shared_ptr<sck::ContentFilter> filter;
    std::shared_ptr<sck::StreamDelegate> delegate;
    std::vector<std::pair<sck::OutputType, std::shared_ptr<sck::StreamOutput>>> outputs;
    {
        std::lock_guard lock(impl_->mutex);
        if (auto* s = impl_->stream(id)) {
            s->record.alive = false;
            s->record.capturing = false;
            filter = std::move(s->filter);
            delegate = std::move(s->delegate);
            outputs = std::move(s->outputs);
        }
    }
    // Released here, outside the lock: an output's destructor may call back into the platform.
}

bool MediaHost::add_stream_output(std::uint64_t id, std::shared_ptr<sck::StreamOutput> output, sck::OutputType type,
                                  const void* queue, sck::Error* error) {
    std::optional<sck::Error> fault;
    {
        std::lock_guard lock(impl_->mutex);
        fault = impl_->take_fault(Operation::sc_add_stream_output);
        auto* s = impl_->stream(id);
        if (!fault && (s == nullptr || !output)) {
            fault = sck::Error{sck::Error::Kind::system, sck::stream_error_domain, -3812, "invalid parameter"};
        }
        if (!fault) {
            s->outputs.emplace_back(type, std::move(output));
            s->record.outputs.push_back(type);
            if (queue != nullptr) s->record.system_queue = false;
        }
    }
    host_.record(Call{Operation::sc_add_stream_output, static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(type),
                      0, fault ? fault->code : 0, {}});
    if (fault && error) *error = *fault;
    return !fault;
}

void MediaHost::start_capture(std::uint64_t id, const sck::CompletionBlock& completion) {
    std::optional<sck::Error> fault;
    {
        std::lock_guard lock(impl_->mutex);
        fault = impl_->take_fault(Operation::sc_start_capture);
        if (!fault && !host_.screen().granted) fault = impl_->refusal_error();
        auto* s = impl_->stream(id);
        if (!fault && s == nullptr) fault = sck::Error{sck::Error::Kind::system, sck::stream_error_domain, -3802, "no such stream"};
        if (!fault) {
            const auto now = host_.clock()->now();
            s->record.capturing = true;
            s->next_frame = now;
            s->next_audio = now + audio_cycle;
            s->system_index = s->microphone_index = 0;
        }
    }
    host_.record(Call{Operation::sc_start_capture, static_cast<std::uint32_t>(id), 0, 0, fault ? fault->code : 0, {}});
    completion(fault ? &*fault : nullptr);
}

void MediaHost::update_content_filter(std::uint64_t id, const std::shared_ptr<sck::ContentFilter>& filter,
                                      const sck::CompletionBlock& completion) {
    std::optional<sck::Error> fault;
    std::shared_ptr<sck::ContentFilter> previous;
    std::string text;
    {
        std::lock_guard lock(impl_->mutex);
        fault = impl_->take_fault(Operation::sc_update_content_filter);
        auto* s = impl_->stream(id);
        if (!fault && (s == nullptr || !filter)) {
            fault = sck::Error{sck::Error::Kind::system, sck::stream_error_domain, -3812, "invalid parameter"};
        }
        if (!fault) {
            previous = std::exchange(s->filter, filter);
            s->record.window_id.reset();
            s->record.display_id.reset();
            if (filter->window()) s->record.window_id = filter->window()->window_id;
            if (filter->display()) s->record.display_id = filter->display()->display_id;
        }
        if (filter && filter->window()) text = fmt::format("window {}", filter->window()->window_id);
    }
    host_.record(Call{Operation::sc_update_content_filter, static_cast<std::uint32_t>(id), 0, 0,
                      fault ? fault->code : 0, std::move(text)});
    completion(fault ? &*fault : nullptr);
}

void MediaHost::update_configuration(std::uint64_t id, const std::shared_ptr<sck::StreamConfiguration>& configuration,
                                     const sck::CompletionBlock& completion) {
    std::optional<sck::Error> fault;
    std::string text;
    {
        std::lock_guard lock(impl_->mutex);
        fault = impl_->take_fault(Operation::sc_update_configuration);
        auto* s = impl_->stream(id);
        if (!fault && (s == nullptr || !configuration)) {
            fault = sck::Error{sck::Error::Kind::system, sck::stream_error_domain, -3812, "invalid parameter"};
        }
        if (!fault) {
            s->record.configuration = configuration->settings();
            text = s->record.configuration.microphone_capture_device_id.value_or("");
        }
    }
    host_.record(Call{Operation::sc_update_configuration, static_cast<std::uint32_t>(id), 0, 0,
                      fault ? fault->code : 0, std::move(text)});
    completion(fault ? &*fault : nullptr);
}

void MediaHost::stop_capture(std::uint64_t id, const sck::CompletionBlock& completion) {
    std::optional<sck::Error> fault;
    {
        std::lock_guard lock(impl_->mutex);
        fault = impl_->take_fault(Operation::sc_stop_capture);
        auto* s = impl_->stream(id);
        if (!fault && (s == nullptr || !s->record.capturing)) {
            fault = sck::Error{sck::Error::Kind::system, sck::stream_error_domain, stop_without_capture,
                               "The stream is not running"};
        }
        if (!fault) s->record.capturing = false;
    }
    host_.record(Call{Operation::sc_stop_capture, static_cast<std::uint32_t>(id), 0, 0, fault ? fault->code : 0, {}});
    completion(fault ? &*fault : nullptr);
}

// --- CoreAudio

bool MediaHost::owns(ca::AudioObjectID object) const {
    std::lock_guard lock(impl_->mutex);
    return object >= first_media_object && object < impl_->next_object;
}

ca::OSStatus MediaHost::get_property_data_size(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                               std::uint32_t* out_size) {
    ca::OSStatus result = ca::status::ok;
    {
        std::lock_guard lock(impl_->mutex);
        if (address == nullptr || out_size == nullptr) {
            result = ca::status::bad_parameter;
        } else if (impl_->tap(object) == nullptr && impl_->aggregate(object) == nullptr) {
            result = ca::status::bad_object;
        } else if (address->selector == ca::selector::tap_format) {
            *out_size = sizeof(ca::StreamDescription);
        } else if (address->selector == ca::selector::device_uid) {
            *out_size = sizeof(cf::StringRef);
        } else {
            result = ca::status::unknown_property;
        }
    }
    host_.record(Call{Operation::get_property_data_size, object, address ? address->selector : 0,
                      address ? address->scope : 0, result, {}});
    return result;
}

ca::OSStatus MediaHost::get_property_data(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                          std::uint32_t* io_size, void* out_data) {
    const auto selector = address ? address->selector : 0;
    ca::OSStatus status = ca::status::ok;
    if (auto fault = host_.take_fault(Operation::get_property_data, object, selector)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else if (address == nullptr || io_size == nullptr || out_data == nullptr) {
        status = ca::status::bad_parameter;
    } else {
        std::lock_guard lock(impl_->mutex);
        auto* t = impl_->tap(object);
        auto* a = impl_->aggregate(object);
        if (t == nullptr && a == nullptr) {
            status = ca::status::bad_object;
        } else if (address->element != ca::main_element || address->scope != ca::scope::global) {
            status = ca::status::unknown_property;
        } else if (t != nullptr && selector == ca::selector::tap_format) {
            if (*io_size < sizeof(ca::StreamDescription)) {
                status = ca::status::bad_property_size;
            } else {
                std::memcpy(out_data, &t->format, sizeof t->format);
                *io_size = sizeof t->format;
            }
        } else if (selector == ca::selector::device_uid) {
            if (*io_size < sizeof(cf::StringRef)) {
                status = ca::status::bad_property_size;
            } else {
                std::string uid = t != nullptr ? t->record.uuid : "";
                if (a != nullptr) {
                    if (const auto* text = ns::as_string(ns::lookup(a->record.description, "uid"))) uid = *text;
                }
                cf::StringRef ref = cf::create_string(uid);
                std::memcpy(out_data, &ref, sizeof ref);
                *io_size = sizeof ref;
            }
        } else {
            status = ca::status::unknown_property;
        }
    }
    host_.record(Call{Operation::get_property_data, object, selector, address ? address->scope : 0, status, {}});
    return status;
}

ca::OSStatus MediaHost::set_property_data(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                          std::uint32_t size, const void* data) {
    const auto selector = address ? address->selector : 0;
    ca::OSStatus status = ca::status::ok;
    if (auto fault = host_.take_fault(Operation::set_property_data, object, selector)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else if (address == nullptr || data == nullptr) {
        status = ca::status::bad_parameter;
    } else {
        std::lock_guard lock(impl_->mutex);
        auto* t = impl_->tap(object);
        if (t == nullptr) {
            status = impl_->aggregate(object) ? ca::status::unsupported_operation : ca::status::bad_object;
        } else if (selector != ca::selector::tap_description || address->scope != ca::scope::global ||
                   address->element != ca::main_element) {
            status = ca::status::unknown_property;
        } else if (size != sizeof(const ca::TapDescription*)) {
            status = ca::status::bad_property_size;
        } else {
            const ca::TapDescription* description = nullptr;
            std::memcpy(&description, data, sizeof description);
            if (description == nullptr) {
                status = ca::status::bad_parameter;
            } else {
                t->record.exclusive = description->is_exclusive();
                t->record.processes = description->processes();
                ++t->record.updates;
            }
        }
    }
    host_.record(Call{Operation::set_property_data, object, selector, address ? address->scope : 0, status, {}});
    return status;
}

ca::OSStatus MediaHost::create_process_tap(const ca::TapDescription* description, ca::AudioObjectID* out_tap) {
    observe(Operation::create_process_tap);
    ca::OSStatus status = ca::status::ok;
    ca::AudioObjectID id = 0;
    if (auto fault = host_.take_fault(Operation::create_process_tap, 0, 0)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else if (description == nullptr || out_tap == nullptr) {
        status = ca::status::bad_parameter;
    } else {
        std::lock_guard lock(impl_->mutex);
        Impl::TapState t;
        t.record.id = id = impl_->next_object++;
        t.record.uuid = description->uuid_string();
        t.record.name = description->name();
        t.record.is_private = description->is_private();
        t.record.exclusive = description->is_exclusive();
        t.record.processes = description->processes();
        t.format = impl_->tap_format;
        impl_->taps.push_back(std::move(t));
        live_taps().created();
        *out_tap = id;
    }
    host_.record(Call{Operation::create_process_tap, id, 0, 0, status, {}});
    return status;
}

ca::OSStatus MediaHost::destroy_process_tap(ca::AudioObjectID tap) {
    observe(Operation::destroy_process_tap);
    ca::OSStatus status = ca::status::ok;
    if (auto fault = host_.take_fault(Operation::destroy_process_tap, tap, 0)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else {
        std::lock_guard lock(impl_->mutex);
        if (auto* t = impl_->tap(tap)) {
            t->record.alive = false;
            live_taps().released();
        } else {
            status = ca::status::bad_object;
        }
    }
    host_.record(Call{Operation::destroy_process_tap, tap, 0, 0, status, {}});
    return status;
}

ca::OSStatus MediaHost::create_aggregate_device(const ns::Ref& description, ca::AudioObjectID* out_device) {
    observe(Operation::create_aggregate_device);
    ca::OSStatus status = ca::status::ok;
    ca::AudioObjectID id = 0;
    if (auto fault = host_.take_fault(Operation::create_aggregate_device, 0, 0)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else if (ns::as_dictionary(description) == nullptr || out_device == nullptr ||
               ns::as_string(ns::lookup(description, "uid")) == nullptr) {
        status = ca::status::bad_parameter;
    } else {
        std::lock_guard lock(impl_->mutex);
        Impl::AggregateState a;
        a.record.id = id = impl_->next_object++;
        a.record.description = description;
        auto first_uid = [&](const char* key) -> std::optional<std::string> {
            const auto* array = ns::as_array(ns::lookup(description, key));
            if (array == nullptr || array->empty()) return std::nullopt;
            if (const auto* uid = ns::as_string(ns::lookup(array->front(), "uid"))) return *uid;
            return std::nullopt;
        };
        a.subdevice_uid = first_uid("subdevices");
        a.tap_uuid = first_uid("taps");
        impl_->aggregates.push_back(std::move(a));
        live_aggregates().created();
        *out_device = id;
    }
    host_.record(Call{Operation::create_aggregate_device, id, 0, 0, status, {}});
    return status;
}

ca::OSStatus MediaHost::destroy_aggregate_device(ca::AudioObjectID device) {
    observe(Operation::destroy_aggregate_device);
    ca::OSStatus status = ca::status::ok;
    if (auto fault = host_.take_fault(Operation::destroy_aggregate_device, device, 0)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else {
        std::lock_guard lock(impl_->mutex);
        if (auto* a = impl_->aggregate(device)) {
            a->record.alive = false;
            // The system lets go of the description with the device.
            a->record.description = nullptr;
            live_aggregates().released();
            // A device that goes away takes its running procedures' delivery with it.
            for (auto& p : impl_->io_procs) {
                if (p.record.device == device) p.record.started = false;
            }
        } else {
            status = ca::status::bad_object;
        }
    }
    host_.record(Call{Operation::destroy_aggregate_device, device, 0, 0, status, {}});
    return status;
}

ca::OSStatus MediaHost::create_io_proc(ca::AudioObjectID device, ca::AudioDeviceIOProc proc, void* client_data,
                                       ca::AudioDeviceIOProcID* out_proc_id) {
    observe(Operation::create_io_proc);
    ca::OSStatus status = ca::status::ok;
    std::uint64_t number = 0;
    if (auto fault = host_.take_fault(Operation::create_io_proc, device, 0)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else if (proc == nullptr || out_proc_id == nullptr) {
        status = ca::status::bad_parameter;
    } else {
        const bool known_device = host_.device(device).has_value();
        std::lock_guard lock(impl_->mutex);
        if (!known_device && impl_->aggregate(device) == nullptr) {
            status = ca::status::bad_object;
        } else {
            Impl::IOProcState p;
            p.record.device = device;
            p.handle = std::make_unique<ca::IOProcObject>();
            p.handle->number = number = impl_->next_proc++;
            p.proc = proc;
            p.client = client_data;
            *out_proc_id = p.handle.get();
            impl_->io_procs.push_back(std::move(p));
            live_io_procs().created();
        }
    }
    host_.record(Call{Operation::create_io_proc, device, 0, 0, status, fmt::format("proc {}", number)});
    return status;
}

ca::OSStatus MediaHost::destroy_io_proc(ca::AudioObjectID device, ca::AudioDeviceIOProcID proc_id) {
    observe(Operation::destroy_io_proc);
    ca::OSStatus status = ca::status::ok;
    std::uint64_t number = proc_id ? proc_id->number : 0;
    if (auto fault = host_.take_fault(Operation::destroy_io_proc, device, 0)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else {
        std::unique_lock lock(impl_->mutex);
        if (auto* p = impl_->io_proc(device, proc_id)) {
            p->record.started = false;
            impl_->idle.wait(lock, [&] { return impl_->io_proc(device, proc_id)->in_flight == 0; });
            impl_->io_proc(device, proc_id)->record.alive = false;
            live_io_procs().released();
        } else {
            status = ca::status::bad_object;
        }
    }
    host_.record(Call{Operation::destroy_io_proc, device, 0, 0, status, fmt::format("proc {}", number)});
    return status;
}

ca::OSStatus MediaHost::device_start(ca::AudioObjectID device, ca::AudioDeviceIOProcID proc_id) {
    observe(Operation::device_start);
    ca::OSStatus status = ca::status::ok;
    std::uint64_t number = proc_id ? proc_id->number : 0;
    if (auto fault = host_.take_fault(Operation::device_start, device, 0)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else {
        std::lock_guard lock(impl_->mutex);
        if (auto* p = impl_->io_proc(device, proc_id)) {
            if (!p->record.started) {
                const auto now = host_.clock()->now();
                p->record.started = true;
                p->next_due = now + audio_cycle;
                p->next_index = 0;
            }
        } else {
            status = ca::status::bad_object;
        }
    }
    host_.record(Call{Operation::device_start, device, 0, 0, status, fmt::format("proc {}", number)});
    return status;
}

ca::OSStatus MediaHost::device_stop(ca::AudioObjectID device, ca::AudioDeviceIOProcID proc_id) {
    observe(Operation::device_stop);
    ca::OSStatus status = ca::status::ok;
    std::uint64_t number = proc_id ? proc_id->number : 0;
    if (auto fault = host_.take_fault(Operation::device_stop, device, 0)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else {
        std::unique_lock lock(impl_->mutex);
        if (auto* p = impl_->io_proc(device, proc_id)) {
            p->record.started = false;
            impl_->idle.wait(lock, [&] { return impl_->io_proc(device, proc_id)->in_flight == 0; });
        } else {
            status = ca::status::bad_object;
        }
    }
    host_.record(Call{Operation::device_stop, device, 0, 0, status, fmt::format("proc {}", number)});
    return status;
}

std::uint64_t MediaHost::host_time_now() const {
    return ticks_of_nanos(static_cast<std::uint64_t>(nanos_of(host_.clock()->now())));
}

}  // namespace tandrel::platform::sim
