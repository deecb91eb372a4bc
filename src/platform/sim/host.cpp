#include "platform/sim/host.hpp"

#include "platform/privacy.hpp"
#include "platform/process_info.hpp"
#include "platform/workspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <variant>

namespace tandrel::platform::sim {

namespace ca = core_audio;

namespace {

constexpr std::int32_t launchd_pid = 1;
constexpr std::int32_t own_pid_default = 500;
constexpr const char* own_bundle_id = "com.tandrel.desktop";
constexpr const char* audio_capture_service = "kTCCServiceAudioCapture";
// The log keeps the latest calls only, so that a long demo run does not grow without end.
constexpr std::size_t call_log_limit = 1 << 16;

struct ProcessEntry {
    Process process;
    std::optional<ca::AudioObjectID> audio_object;
    bool running_input = false;
};

struct DeviceEntry {
    ca::AudioObjectID id = 0;
    Device device;
    std::vector<ca::AudioObjectID> stream_ids;
};

struct Fault {
    Operation operation;
    std::int64_t status;
    std::optional<std::uint32_t> object;
    std::optional<std::uint32_t> selector;
    bool every;
};

enum class Asker { microphone, system_audio };

struct PendingAnswer {
    Asker asker;
    GrantBlock block;
    bool grant;
};

struct TimedStep {
    runtime::Instant due;
    Action action;
};

// A property value before it is laid out in the caller's bytes.
struct StringValue {
    std::optional<std::string> text;
};
using Value = std::variant<std::uint32_t, std::int32_t, std::vector<std::uint32_t>, StringValue,
                           ca::StreamDescription>;

std::uint32_t byte_size(const Value& value) {
    struct {
        std::uint32_t operator()(std::uint32_t) const { return 4; }
        std::uint32_t operator()(std::int32_t) const { return 4; }
        std::uint32_t operator()(const std::vector<std::uint32_t>& ids) const {
            return static_cast<std::uint32_t>(ids.size() * 4);
        }
        std::uint32_t operator()(const StringValue&) const { return sizeof(cf::StringRef); }
        std::uint32_t operator()(const ca::StreamDescription&) const { return sizeof(ca::StreamDescription); }
    } size;
    return std::visit(size, value);
}

}  // namespace

std::string_view operation_name(Operation operation) {
    switch (operation) {
        case Operation::get_property_data_size: return "AudioObjectGetPropertyDataSize";
        case Operation::get_property_data: return "AudioObjectGetPropertyData";
        case Operation::set_property_data: return "AudioObjectSetPropertyData";
        case Operation::proc_pidinfo: return "proc_pidinfo";
        case Operation::responsible_pid: return "responsibility_get_pid_responsible_for_pid";
        case Operation::running_application_with_pid: return "runningApplicationWithProcessIdentifier:";
        case Operation::running_applications_with_bundle_identifier:
            return "runningApplicationsWithBundleIdentifier:";
        case Operation::open_url: return "openURL:";
        case Operation::media_type_audio: return "AVMediaTypeAudio";
        case Operation::authorization_status: return "authorizationStatusForMediaType:";
        case Operation::request_access: return "requestAccessForMediaType:completionHandler:";
        case Operation::screen_preflight: return "CGPreflightScreenCaptureAccess";
        case Operation::screen_request: return "CGRequestScreenCaptureAccess";
        case Operation::dlopen: return "dlopen";
        case Operation::dlsym: return "dlsym";
        case Operation::tcc_preflight: return "TCCAccessPreflight";
        case Operation::tcc_request: return "TCCAccessRequest";
        case Operation::sc_shareable_content:
            return "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:";
        case Operation::sc_content_filter: return "SCContentFilter init";
        case Operation::sc_set_preserves_aspect_ratio: return "setPreservesAspectRatio:";
        case Operation::sc_set_capture_microphone: return "setCaptureMicrophone:";
        case Operation::sc_stream_init: return "initWithFilter:configuration:delegate:";
        case Operation::sc_add_stream_output: return "addStreamOutput:type:sampleHandlerQueue:error:";
        case Operation::sc_start_capture: return "startCaptureWithCompletionHandler:";
        case Operation::sc_update_content_filter: return "updateContentFilter:completionHandler:";
        case Operation::sc_update_configuration: return "updateConfiguration:completionHandler:";
        case Operation::sc_stop_capture: return "stopCaptureWithCompletionHandler:";
        case Operation::create_process_tap: return "AudioHardwareCreateProcessTap";
        case Operation::destroy_process_tap: return "AudioHardwareDestroyProcessTap";
        case Operation::create_aggregate_device: return "AudioHardwareCreateAggregateDevice";
        case Operation::destroy_aggregate_device: return "AudioHardwareDestroyAggregateDevice";
        case Operation::create_io_proc: return "AudioDeviceCreateIOProcID";
        case Operation::destroy_io_proc: return "AudioDeviceDestroyIOProcID";
        case Operation::device_start: return "AudioDeviceStart";
        case Operation::device_stop: return "AudioDeviceStop";
    }
    return "unknown";
}

struct Host::Impl {
    explicit Impl(std::shared_ptr<runtime::Clock> c) : clock(std::move(c)) {}

    std::shared_ptr<runtime::Clock> clock;
    mutable std::mutex mutex;

    std::int32_t own_pid = own_pid_default;
    std::vector<ProcessEntry> processes;
    // Process objects in the order they came into being, as the process list gives them.
    std::vector<ca::AudioObjectID> process_objects;
    std::vector<DeviceEntry> devices;
    ca::AudioObjectID default_input = 0;
    ca::AudioObjectID default_output = 0;
    std::vector<Window> windows;
    ca::AudioObjectID next_id = 100;

    MicrophoneAccess microphone;
    ScreenAccess screen;
    SystemAudioAccess system_audio;
    std::vector<PendingAnswer> pending;
    std::vector<GrantBlock> kept;

    std::optional<std::string> opening_failure;
    std::vector<std::string> opened;

    std::vector<Fault> faults;
    std::deque<Call> calls;
    std::vector<TimedStep> steps;  // ordered by due time

    // --- world, with the lock held

    ProcessEntry* find_process(std::int32_t pid) {
        auto it = std::find_if(processes.begin(), processes.end(),
                               [pid](const ProcessEntry& e) { return e.process.pid == pid; });
        return it == processes.end() ? nullptr : &*it;
    }

    ProcessEntry* find_process_object(ca::AudioObjectID object) {
        auto it = std::find_if(processes.begin(), processes.end(),
                               [object](const ProcessEntry& e) { return e.audio_object == object; });
        return it == processes.end() ? nullptr : &*it;
    }

    DeviceEntry* find_device(ca::AudioObjectID id) {
        auto it = std::find_if(devices.begin(), devices.end(), [id](const DeviceEntry& e) { return e.id == id; });
        return it == devices.end() ? nullptr : &*it;
    }

    DeviceEntry* find_device(const std::string& uid) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&uid](const DeviceEntry& e) { return e.device.uid == uid; });
        return it == devices.end() ? nullptr : &*it;
    }

    // The device and the index of the stream, for a stream id.
    std::pair<DeviceEntry*, std::size_t> find_stream(ca::AudioObjectID id) {
        for (auto& device : devices) {
            for (std::size_t i = 0; i < device.stream_ids.size(); ++i) {
                if (device.stream_ids[i] == id) return {&device, i};
            }
        }
        return {nullptr, 0};
    }

    Window* find_window(std::uint32_t id) {
        auto it = std::find_if(windows.begin(), windows.end(), [id](const Window& w) { return w.window_id == id; });
        return it == windows.end() ? nullptr : &*it;
    }

    static void warn_unknown(std::string_view what, std::int64_t id) {
        std::fprintf(stderr, "sim: %.*s: no such %s %lld\n", static_cast<int>(what.size()), what.data(),
                     what == "window" ? "window" : "process", static_cast<long long>(id));
    }

    void add_process(Process process) {
        if (auto* existing = find_process(process.pid)) {
            existing->process = std::move(process);
            return;
        }
        processes.push_back(ProcessEntry{std::move(process), std::nullopt, false});
    }

    void remove_process(std::int32_t pid) {
        auto it = std::find_if(processes.begin(), processes.end(),
                               [pid](const ProcessEntry& e) { return e.process.pid == pid; });
        if (it == processes.end()) return;
        if (it->audio_object) {
            process_objects.erase(std::remove(process_objects.begin(), process_objects.end(), *it->audio_object),
                                  process_objects.end());
        }
        processes.erase(it);
        // A process's windows go with it.
        windows.erase(std::remove_if(windows.begin(), windows.end(),
                                     [pid](const Window& w) { return w.owner_pid == pid; }),
                      windows.end());
    }

    std::optional<ca::AudioObjectID> register_audio(std::int32_t pid) {
        auto* entry = find_process(pid);
        if (entry == nullptr) {
            warn_unknown("audio", pid);
            return std::nullopt;
        }
        if (!entry->audio_object) {
            entry->audio_object = next_id++;
            process_objects.push_back(*entry->audio_object);
        }
        return entry->audio_object;
    }

    void set_input(std::int32_t pid, bool running) {
        if (running && !register_audio(pid)) return;
        if (auto* entry = find_process(pid)) entry->running_input = running;
    }

    ca::AudioObjectID add_device(Device device) {
        if (auto* existing = find_device(device.uid)) {
            existing->device = std::move(device);
            existing->stream_ids.clear();
            for (std::size_t i = 0; i < existing->device.input_streams.size(); ++i) {
                existing->stream_ids.push_back(next_id++);
            }
            return existing->id;
        }
        DeviceEntry entry;
        entry.id = next_id++;
        for (std::size_t i = 0; i < device.input_streams.size(); ++i) entry.stream_ids.push_back(next_id++);
        entry.device = std::move(device);
        devices.push_back(std::move(entry));
        return devices.back().id;
    }

    void remove_device(const std::string& uid) {
        auto* entry = find_device(uid);
        if (entry == nullptr) return;
        if (default_input == entry->id) default_input = 0;
        if (default_output == entry->id) default_output = 0;
        devices.erase(devices.begin() + (entry - devices.data()));
    }

    void set_default(ca::AudioObjectID& which, const std::optional<std::string>& uid) {
        if (!uid) {
            which = 0;
            return;
        }
        auto* entry = find_device(*uid);
        if (entry == nullptr) {
            std::fprintf(stderr, "sim: no such device %s\n", uid->c_str());
            return;
        }
        which = entry->id;
    }

    void open_window(Window window) {
        if (auto* existing = find_window(window.window_id)) {
            *existing = std::move(window);
            return;
        }
        windows.push_back(std::move(window));
    }

    void apply(const Action& action) {
        struct Visitor {
            Impl& host;
            void operator()(const action::Spawn& a) { host.add_process(a.process); }
            void operator()(const action::Exit& a) { host.remove_process(a.pid); }
            void operator()(const action::StartInput& a) { host.set_input(a.pid, true); }
            void operator()(const action::StopInput& a) { host.set_input(a.pid, false); }
            void operator()(const action::AddDevice& a) { host.add_device(a.device); }
            void operator()(const action::RemoveDevice& a) { host.remove_device(a.uid); }
            void operator()(const action::SetDefaultInput& a) { host.set_default(host.default_input, a.uid); }
            void operator()(const action::SetDefaultOutput& a) { host.set_default(host.default_output, a.uid); }
            void operator()(const action::OpenWindow& a) { host.open_window(a.window); }
            void operator()(const action::CloseWindow& a) {
                host.windows.erase(std::remove_if(host.windows.begin(), host.windows.end(),
                                                  [&](const Window& w) { return w.window_id == a.window_id; }),
                                   host.windows.end());
            }
            void operator()(const action::ResizeWindow& a) {
                if (auto* w = host.find_window(a.window_id)) {
                    w->width = a.width;
                    w->height = a.height;
                } else {
                    warn_unknown("window", a.window_id);
                }
            }
            void operator()(const action::ShowWindow& a) {
                if (auto* w = host.find_window(a.window_id)) {
                    w->on_screen = a.on_screen;
                } else {
                    warn_unknown("window", a.window_id);
                }
            }
        };
        std::visit(Visitor{*this}, action);
    }

    void apply_due() {
        if (steps.empty()) return;
        const auto now = clock->now();
        std::size_t applied = 0;
        while (applied < steps.size() && steps[applied].due <= now) {
            apply(steps[applied].action);
            ++applied;
        }
        steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(applied));
    }

    // --- faults and the log

    std::optional<std::int64_t> take_fault(Operation operation, std::uint32_t object, std::uint32_t selector) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->operation != operation) continue;
            if (it->object && *it->object != object) continue;
            if (it->selector && *it->selector != selector) continue;
            const auto status = it->status;
            if (!it->every) faults.erase(it);
            return status;
        }
        return std::nullopt;
    }

    void log(Call call) {
        calls.push_back(std::move(call));
        if (calls.size() > call_log_limit) calls.pop_front();
    }

    // --- properties

    ca::OSStatus resolve(ca::AudioObjectID object, const ca::PropertyAddress& address, Value& out) {
        if (address.element != ca::main_element) return ca::status::unknown_property;
        const bool global = address.scope == ca::scope::global;
        if (object == ca::system_object) {
            if (!global) return ca::status::unknown_property;
            switch (address.selector) {
                case ca::selector::process_object_list: out = process_objects; return ca::status::ok;
                case ca::selector::default_input_device: out = default_input; return ca::status::ok;
                case ca::selector::default_output_device: out = default_output; return ca::status::ok;
                default: return ca::status::unknown_property;
            }
        }
        if (auto* process = find_process_object(object)) {
            if (!global) return ca::status::unknown_property;
            switch (address.selector) {
                case ca::selector::process_is_running_input:
                    out = std::uint32_t{process->running_input ? 1u : 0u};
                    return ca::status::ok;
                case ca::selector::process_pid: out = process->process.pid; return ca::status::ok;
                case ca::selector::process_bundle_id: out = StringValue{process->process.bundle_id}; return ca::status::ok;
                default: return ca::status::unknown_property;
            }
        }
        if (auto* device = find_device(object)) {
            if (address.selector == ca::selector::device_streams) {
                if (address.scope == ca::scope::output) {
                    out = std::vector<std::uint32_t>{};
                } else if (address.scope == ca::scope::input || global) {
                    out = device->stream_ids;
                } else {
                    return ca::status::unknown_property;
                }
                return ca::status::ok;
            }
            if (!global) return ca::status::unknown_property;
            if (address.selector == ca::selector::device_uid) {
                out = StringValue{device->device.uid};
                return ca::status::ok;
            }
            return ca::status::unknown_property;
        }
        if (auto [device, index] = find_stream(object); device != nullptr) {
            if (!global || address.selector != ca::selector::stream_virtual_format) return ca::status::unknown_property;
            out = device->device.input_streams[index];
            return ca::status::ok;
        }
        return ca::status::bad_object;
    }
};

Host::Host(std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)), impl_(std::make_unique<Impl>(clock_)), media_(std::make_unique<MediaHost>(*this)) {
    impl_->add_process(Process{launchd_pid, 0, std::nullopt, std::nullopt, false});
    impl_->add_process(Process{impl_->own_pid, launchd_pid, std::nullopt, own_bundle_id, true});
}

Host::~Host() {
    // Blocks the system still keeps are let go of here, as when the process ends; nothing may call back
    // into this host while it goes.
    std::vector<PendingAnswer> pending;
    std::vector<GrantBlock> kept;
    {
        std::lock_guard lock(impl_->mutex);
        pending.swap(impl_->pending);
        kept.swap(impl_->kept);
    }
}

// --- world

std::int32_t Host::own_pid() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->own_pid;
}

void Host::add_process(Process process) {
    std::lock_guard lock(impl_->mutex);
    impl_->add_process(std::move(process));
}

void Host::remove_process(std::int32_t pid) {
    std::lock_guard lock(impl_->mutex);
    impl_->remove_process(pid);
}

void Host::start_input(std::int32_t pid) {
    std::lock_guard lock(impl_->mutex);
    impl_->set_input(pid, true);
}

void Host::stop_input(std::int32_t pid) {
    std::lock_guard lock(impl_->mutex);
    impl_->set_input(pid, false);
}

ca::AudioObjectID Host::register_audio(std::int32_t pid) {
    std::lock_guard lock(impl_->mutex);
    return impl_->register_audio(pid).value_or(0);
}

std::optional<ca::AudioObjectID> Host::process_object(std::int32_t pid) const {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    if (auto* entry = impl_->find_process(pid)) return entry->audio_object;
    return std::nullopt;
}

std::optional<Process> Host::process(std::int32_t pid) const {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    if (auto* entry = impl_->find_process(pid)) return entry->process;
    return std::nullopt;
}

std::vector<std::int32_t> Host::process_ids() const {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    std::vector<std::int32_t> pids;
    for (const auto& entry : impl_->processes) pids.push_back(entry.process.pid);
    return pids;
}

std::optional<Device> Host::device(ca::AudioObjectID id) const {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    if (auto* entry = impl_->find_device(id)) return entry->device;
    return std::nullopt;
}

std::optional<ca::AudioObjectID> Host::default_input_id() const {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    if (impl_->default_input == 0) return std::nullopt;
    return impl_->default_input;
}

std::optional<ca::AudioObjectID> Host::default_output_id() const {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    if (impl_->default_output == 0) return std::nullopt;
    return impl_->default_output;
}

ca::AudioObjectID Host::add_device(Device device) {
    std::lock_guard lock(impl_->mutex);
    return impl_->add_device(std::move(device));
}

void Host::remove_device(const std::string& uid) {
    std::lock_guard lock(impl_->mutex);
    impl_->remove_device(uid);
}

void Host::set_default_input(std::optional<std::string> uid) {
    std::lock_guard lock(impl_->mutex);
    impl_->set_default(impl_->default_input, uid);
}

void Host::set_default_output(std::optional<std::string> uid) {
    std::lock_guard lock(impl_->mutex);
    impl_->set_default(impl_->default_output, uid);
}

std::optional<ca::AudioObjectID> Host::device_id(const std::string& uid) const {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    if (auto* entry = impl_->find_device(uid)) return entry->id;
    return std::nullopt;
}

void Host::open_window(Window window) {
    std::lock_guard lock(impl_->mutex);
    impl_->open_window(std::move(window));
}

void Host::close_window(std::uint32_t window_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply(action::CloseWindow{window_id});
}

void Host::resize_window(std::uint32_t window_id, double width, double height) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply(action::ResizeWindow{window_id, width, height});
}

void Host::show_window(std::uint32_t window_id, bool on_screen) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply(action::ShowWindow{window_id, on_screen});
}

std::vector<Window> Host::windows() const {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    return impl_->windows;
}

// --- permissions

void Host::set_microphone(MicrophoneAccess access) {
    std::lock_guard lock(impl_->mutex);
    impl_->microphone = access;
}

MicrophoneAccess Host::microphone() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->microphone;
}

void Host::set_screen(ScreenAccess access) {
    std::lock_guard lock(impl_->mutex);
    impl_->screen = access;
}

ScreenAccess Host::screen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->screen;
}

void Host::set_system_audio(SystemAudioAccess access) {
    std::lock_guard lock(impl_->mutex);
    impl_->system_audio = access;
}

SystemAudioAccess Host::system_audio() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->system_audio;
}

namespace {

// Records the user's decision where the system keeps it.
void settle(MicrophoneAccess& microphone, SystemAudioAccess& system_audio, Asker asker, bool grant) {
    if (asker == Asker::microphone) {
        microphone.status = grant ? avfoundation::authorization::authorized : avfoundation::authorization::denied;
    } else {
        system_audio.preflight = grant ? 0 : 1;
    }
}

}  // namespace

std::size_t Host::deliver_answers() {
    std::vector<PendingAnswer> due;
    {
        std::lock_guard lock(impl_->mutex);
        due.swap(impl_->pending);
        for (const auto& answer : due) settle(impl_->microphone, impl_->system_audio, answer.asker, answer.grant);
    }
    for (const auto& answer : due) answer.block(answer.grant);
    return due.size();
}

std::size_t Host::pending_answers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pending.size();
}

// --- opener

void Host::fail_opening(std::optional<std::string> message) {
    std::lock_guard lock(impl_->mutex);
    impl_->opening_failure = std::move(message);
}

std::vector<std::string> Host::opened_urls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opened;
}

// --- faults and the log

void Host::fail_next(Operation operation, std::int64_t status, std::optional<std::uint32_t> object,
                     std::optional<std::uint32_t> selector) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(Fault{operation, status, object, selector, false});
}

void Host::fail_every(Operation operation, std::int64_t status, std::optional<std::uint32_t> object,
                      std::optional<std::uint32_t> selector) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(Fault{operation, status, object, selector, true});
}

void Host::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

std::vector<Call> Host::calls() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->calls.begin(), impl_->calls.end()};
}

std::vector<Call> Host::calls_of(Operation operation) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Call> matching;
    for (const auto& call : impl_->calls) {
        if (call.operation == operation) matching.push_back(call);
    }
    return matching;
}

void Host::clear_calls() {
    std::lock_guard lock(impl_->mutex);
    impl_->calls.clear();
}

void Host::record(Call call) {
    std::lock_guard lock(impl_->mutex);
    impl_->log(std::move(call));
}

std::optional<std::int64_t> Host::take_fault(Operation operation, std::uint32_t object, std::uint32_t selector) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    return impl_->take_fault(operation, object, selector);
}

// --- scenario

void Host::play(const Scenario& scenario) {
    std::lock_guard lock(impl_->mutex);
    const auto start = clock_->now();
    for (auto& step : scenario.ordered_steps()) {
        TimedStep timed{start + step.at, std::move(step.action)};
        auto position = std::upper_bound(impl_->steps.begin(), impl_->steps.end(), timed.due,
                                         [](runtime::Instant due, const TimedStep& s) { return due < s.due; });
        impl_->steps.insert(position, std::move(timed));
    }
    impl_->apply_due();
}

void Host::apply_due() {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
}

std::size_t Host::steps_pending() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->steps.size();
}

// --- the host's side of the platform calls

ca::OSStatus Host::get_property_data_size(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                          std::uint32_t* out_size) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    const auto selector = address ? address->selector : 0;
    const auto scope = address ? address->scope : 0;
    ca::OSStatus status = ca::status::ok;
    if (auto fault = impl_->take_fault(Operation::get_property_data_size, object, selector)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else if (address == nullptr || out_size == nullptr) {
        status = ca::status::bad_parameter;
    } else {
        Value value;
        status = impl_->resolve(object, *address, value);
        if (status == ca::status::ok) *out_size = byte_size(value);
    }
    impl_->log(Call{Operation::get_property_data_size, object, selector, scope, status, {}});
    return status;
}

ca::OSStatus Host::get_property_data(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                     std::uint32_t* io_size, void* out_data) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    const auto selector = address ? address->selector : 0;
    const auto scope = address ? address->scope : 0;
    ca::OSStatus status = ca::status::ok;
    if (auto fault = impl_->take_fault(Operation::get_property_data, object, selector)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else if (address == nullptr || io_size == nullptr || (out_data == nullptr && *io_size > 0)) {
        status = ca::status::bad_parameter;
    } else {
        Value value;
        status = impl_->resolve(object, *address, value);
        if (status == ca::status::ok) {
            if (auto* ids = std::get_if<std::vector<std::uint32_t>>(&value)) {
                // Arrays fill as many whole elements as there is room for.
                const std::size_t count = std::min<std::size_t>(*io_size / 4, ids->size());
                if (count > 0) std::memcpy(out_data, ids->data(), count * 4);
                *io_size = static_cast<std::uint32_t>(count * 4);
            } else if (*io_size < byte_size(value)) {
                status = ca::status::bad_property_size;
            } else {
                struct Writer {
                    void* out;
                    void operator()(std::uint32_t v) const { std::memcpy(out, &v, sizeof v); }
                    void operator()(std::int32_t v) const { std::memcpy(out, &v, sizeof v); }
                    void operator()(const std::vector<std::uint32_t>&) const {}
                    void operator()(const StringValue& v) const {
                        // A string read is a new reference for the reader.
                        cf::StringRef ref = v.text ? cf::create_string(*v.text) : nullptr;
                        std::memcpy(out, &ref, sizeof ref);
                    }
                    void operator()(const ca::StreamDescription& v) const { std::memcpy(out, &v, sizeof v); }
                };
                std::visit(Writer{out_data}, value);
                *io_size = byte_size(value);
            }
        }
    }
    impl_->log(Call{Operation::get_property_data, object, selector, scope, status, {}});
    return status;
}

ca::OSStatus Host::set_property_data(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                     std::uint32_t size, const void* data) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    const auto selector = address ? address->selector : 0;
    const auto scope = address ? address->scope : 0;
    ca::OSStatus status = ca::status::ok;
    if (auto fault = impl_->take_fault(Operation::set_property_data, object, selector)) {
        status = static_cast<ca::OSStatus>(*fault);
    } else if (address == nullptr || data == nullptr) {
        status = ca::status::bad_parameter;
    } else if (object == ca::system_object && address->scope == ca::scope::global &&
               (selector == ca::selector::default_input_device || selector == ca::selector::default_output_device)) {
        std::uint32_t device = 0;
        if (size != sizeof device) {
            status = ca::status::bad_property_size;
        } else {
            std::memcpy(&device, data, sizeof device);
            if (impl_->find_device(device) == nullptr) {
                status = ca::status::bad_parameter;
            } else {
                (selector == ca::selector::default_input_device ? impl_->default_input : impl_->default_output) =
                    device;
            }
        }
    } else {
        Value value;
        status = impl_->resolve(object, *address, value);
        if (status == ca::status::ok) status = ca::status::unsupported_operation;
    }
    impl_->log(Call{Operation::set_property_data, object, selector, scope, status, {}});
    return status;
}

int Host::proc_pidinfo(std::int32_t pid, int flavor, void* buffer, int buffer_size) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    int written = 0;
    if (auto fault = impl_->take_fault(Operation::proc_pidinfo, static_cast<std::uint32_t>(pid), 0)) {
        written = static_cast<int>(*fault);
    } else if (flavor == process::pidinfo_bsd && buffer != nullptr && buffer_size >= process::bsd_info_size) {
        std::optional<std::int32_t> parent;
        if (pid == 0) {
            parent = 0;  // the kernel
        } else if (auto* entry = impl_->find_process(pid)) {
            parent = entry->process.parent;
        }
        if (parent) {
            process::BsdInfo info;
            info.pid = static_cast<std::uint32_t>(pid);
            info.parent_pid = static_cast<std::uint32_t>(*parent);
            std::memcpy(buffer, &info, sizeof info);
            written = process::bsd_info_size;
        }
    }
    impl_->log(Call{Operation::proc_pidinfo, static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(flavor), 0,
                    written, {}});
    return written;
}

std::int32_t Host::responsible_pid(std::int32_t pid) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    std::int32_t answer = -1;
    if (auto fault = impl_->take_fault(Operation::responsible_pid, static_cast<std::uint32_t>(pid), 0)) {
        answer = static_cast<std::int32_t>(*fault);
    } else if (pid == 0) {
        answer = 0;
    } else if (auto* entry = impl_->find_process(pid)) {
        answer = entry->process.responsible.value_or(pid);
    }
    impl_->log(Call{Operation::responsible_pid, static_cast<std::uint32_t>(pid), 0, 0, answer, {}});
    return answer;
}

std::optional<std::optional<std::string>> Host::running_application_with_pid(std::int32_t pid) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    std::optional<std::optional<std::string>> answer;
    if (auto* entry = impl_->find_process(pid); entry != nullptr && entry->process.application) {
        answer = entry->process.bundle_id;
    }
    impl_->log(Call{Operation::running_application_with_pid, static_cast<std::uint32_t>(pid), 0, 0,
                    answer.has_value(), {}});
    return answer;
}

std::vector<std::int32_t> Host::running_applications_with_bundle_identifier(const std::string& bundle_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    std::vector<std::int32_t> pids;
    for (const auto& entry : impl_->processes) {
        if (entry.process.application && entry.process.bundle_id == bundle_id) pids.push_back(entry.process.pid);
    }
    impl_->log(Call{Operation::running_applications_with_bundle_identifier, 0, 0, 0,
                    static_cast<std::int64_t>(pids.size()), bundle_id});
    return pids;
}

Result<void> Host::open_url(const std::string& address) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    impl_->log(Call{Operation::open_url, 0, 0, 0, !impl_->opening_failure.has_value(), address});
    if (impl_->opening_failure) return fail("{}", *impl_->opening_failure);
    impl_->opened.push_back(address);
    return ok();
}

bool Host::media_type_audio_available() {
    std::lock_guard lock(impl_->mutex);
    impl_->log(Call{Operation::media_type_audio, 0, 0, 0, impl_->microphone.media_type_available, {}});
    return impl_->microphone.media_type_available;
}

int Host::authorization_status() {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    impl_->log(Call{Operation::authorization_status, 0, 0, 0, impl_->microphone.status, {}});
    return impl_->microphone.status;
}

namespace {

// What a request does with its block once the lock is released.
struct Reply {
    GrantBlock block;
    bool grant = false;
    int times = 0;
    void run() const {
        if (times >= 1) block(grant);
        if (times >= 2) block(!grant);
    }
};

}  // namespace

static Reply take_request(std::vector<PendingAnswer>& pending, std::vector<GrantBlock>& kept,
                          MicrophoneAccess& microphone, SystemAudioAccess& system_audio, Asker asker,
                          const Answer& answer, const GrantBlock& completion) {
    Reply reply{completion, answer.grant, 0};
    switch (answer.delivery) {
        case Delivery::at_once:
            settle(microphone, system_audio, asker, answer.grant);
            reply.times = 1;
            break;
        case Delivery::twice:
            settle(microphone, system_audio, asker, answer.grant);
            reply.times = 2;
            break;
        case Delivery::on_demand: pending.push_back(PendingAnswer{asker, completion, answer.grant}); break;
        case Delivery::never: kept.push_back(completion); break;
        case Delivery::dropped: break;
    }
    return reply;
}

void Host::request_access(const GrantBlock& completion) {
    Reply reply;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->apply_due();
        impl_->log(Call{Operation::request_access, 0, 0, 0, 0, {}});
        reply = take_request(impl_->pending, impl_->kept, impl_->microphone, impl_->system_audio, Asker::microphone,
                             impl_->microphone.answer, completion);
    }
    reply.run();
}

bool Host::screen_preflight() {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    impl_->log(Call{Operation::screen_preflight, 0, 0, 0, impl_->screen.granted, {}});
    return impl_->screen.granted;
}

bool Host::screen_request() {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    if (impl_->screen.grant_on_request) impl_->screen.granted = true;
    impl_->log(Call{Operation::screen_request, 0, 0, 0, impl_->screen.granted, {}});
    return impl_->screen.granted;
}

bool Host::dlopen(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    const bool found = impl_->system_audio.framework && path == tcc::framework_path;
    impl_->log(Call{Operation::dlopen, 0, 0, 0, found, path});
    return found;
}

bool Host::dlsym(const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    const auto& access = impl_->system_audio;
    const bool found = access.framework && ((name == "TCCAccessPreflight" && access.preflight_entry) ||
                                            (name == "TCCAccessRequest" && access.request_entry));
    impl_->log(Call{Operation::dlsym, 0, 0, 0, found, name});
    return found;
}

int Host::tcc_preflight(const std::string& service) {
    std::lock_guard lock(impl_->mutex);
    impl_->apply_due();
    const int answer = service == audio_capture_service ? impl_->system_audio.preflight : 2;
    impl_->log(Call{Operation::tcc_preflight, 0, 0, 0, answer, service});
    return answer;
}

void Host::tcc_request(const std::string& service, const GrantBlock& completion) {
    Reply reply;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->apply_due();
        impl_->log(Call{Operation::tcc_request, 0, 0, 0, 0, service});
        Answer answer = impl_->system_audio.answer;
        if (service != audio_capture_service) answer.grant = false;
        reply = take_request(impl_->pending, impl_->kept, impl_->microphone, impl_->system_audio,
                             Asker::system_audio, answer, completion);
    }
    reply.run();
}

// --- installation

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Host> host;
};

Installed& installed_slot() {
    static Installed slot;
    return slot;
}

}  // namespace

std::shared_ptr<Host> installed() {
    auto& slot = installed_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.host) slot.host = std::make_shared<Host>();
    return slot.host;
}

Installation::Installation(std::shared_ptr<Host> host) {
    auto& slot = installed_slot();
    std::lock_guard lock(slot.mutex);
    previous_ = std::exchange(slot.host, std::move(host));
}

Installation::~Installation() {
    std::shared_ptr<Host> leaving;
    {
        auto& slot = installed_slot();
        std::lock_guard lock(slot.mutex);
        leaving = std::exchange(slot.host, std::move(previous_));
    }
}

void Host::will_sleep() { appkit::workspace_notification_center().post(appkit::NSWorkspaceWillSleepNotification); }

void Host::will_power_off() {
    appkit::workspace_notification_center().post(appkit::NSWorkspaceWillPowerOffNotification);
}

}  // namespace tandrel::platform::sim
