#pragma once

// The simulated host: the one process-wide stand-in for the operating system behind every call of
// src/platform. Tests make a host, install it, shape its world, and look at what the code under test did:
//
//   auto clock = std::make_shared<runtime::VirtualClock>();
//   sim::ScopedHost host{clock};              // installed until the end of the scope
//   host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
//   host->start_input(700);
//   host->fail_next(sim::Operation::get_property_data, core_audio::status::bad_parameter,
//                   core_audio::system_object, core_audio::selector::process_object_list);
//   ... run the code ...
//   EXPECT_EQ(host->calls_of(sim::Operation::get_property_data).size(), 3);
//
// Every call into the host is logged (operation, object, selector, scope, result) and may be made to fail
// by the fault plan. A scenario's actions take effect on the first call into the host at or after their
// time on the host's clock (virtual in tests), so what the code sees depends only on that clock.
//
// The host answers from any thread. Completion blocks are called with no lock held.

#include "platform/block.hpp"
#include "platform/core_audio.hpp"
#include "platform/core_foundation.hpp"
#include "platform/sim/media_host.hpp"
#include "platform/sim/scenario.hpp"
#include "platform/sim/world.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

enum class Operation {
    get_property_data_size,
    get_property_data,
    set_property_data,
    proc_pidinfo,
    responsible_pid,
    running_application_with_pid,
    running_applications_with_bundle_identifier,
    open_url,
    media_type_audio,
    authorization_status,
    request_access,
    screen_preflight,
    screen_request,
    dlopen,
    dlsym,
    tcc_preflight,
    tcc_request,
    // Screen capture (the object is the stream's id; the selector of an added output is its type).
    sc_shareable_content,
    sc_content_filter,
    sc_set_preserves_aspect_ratio,
    sc_set_capture_microphone,
    sc_stream_init,
    sc_add_stream_output,
    sc_start_capture,
    sc_update_content_filter,
    sc_update_configuration,
    sc_stop_capture,
    // CoreAudio hardware (the object is the tap or the device).
    create_process_tap,
    destroy_process_tap,
    create_aggregate_device,
    destroy_aggregate_device,
    create_io_proc,
    destroy_io_proc,
    device_start,
    device_stop,
};

// The name of the system call the operation stands for ("AudioObjectGetPropertyData").
std::string_view operation_name(Operation operation);

struct Call {
    Operation operation;
    std::uint32_t object = 0;    // object id or pid
    std::uint32_t selector = 0;  // property selector
    std::uint32_t scope = 0;
    std::int64_t result = 0;  // status, byte count, pid or boolean as the call answers
    std::string text;         // an address, path, symbol or bundle id
};

// How the host answers a permission request.
enum class Delivery {
    at_once,    // calls the block before the request returns
    twice,      // calls it with the answer and then again with the opposite
    on_demand,  // keeps it until deliver_answers()
    never,      // keeps it and never calls it
    dropped,    // releases it without calling it
};

struct Answer {
    bool grant = true;
    Delivery delivery = Delivery::at_once;
};

struct MicrophoneAccess {
    bool media_type_available = true;
    int status = 0;  // as authorizationStatusForMediaType: answers
    Answer answer = {};
};

struct ScreenAccess {
    bool granted = false;
    bool grant_on_request = false;
};

struct SystemAudioAccess {
    bool framework = true;  // the private consent framework can be opened
    bool preflight_entry = true;
    bool request_entry = true;
    int preflight = 2;  // 0 allowed, 1 refused, anything else undecided
    Answer answer = {};
};

class Host {
public:
    explicit Host(std::shared_ptr<runtime::Clock> clock = runtime::real_clock());
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }

    // Displays, voices, taps, aggregate devices, IO procedures and screen-capture streams.
    MediaHost& media() { return *media_; }

    // Processes. The host starts with launchd (pid 1) and this program (own_pid, "com.tandrel.desktop").
    std::int32_t own_pid() const;
    void add_process(Process process);  // replaces a process of the same pid
    void remove_process(std::int32_t pid);
    // Input use; the first start gives the process its CoreAudio process object.
    void start_input(std::int32_t pid);
    void stop_input(std::int32_t pid);
    // Gives the process an audio object without input use.
    core_audio::AudioObjectID register_audio(std::int32_t pid);
    std::optional<core_audio::AudioObjectID> process_object(std::int32_t pid) const;
    std::optional<Process> process(std::int32_t pid) const;
    std::vector<std::int32_t> process_ids() const;

    // Audio devices; ids are given by the host.
    core_audio::AudioObjectID add_device(Device device);
    void remove_device(const std::string& uid);
    void set_default_input(std::optional<std::string> uid);
    void set_default_output(std::optional<std::string> uid);
    std::optional<core_audio::AudioObjectID> device_id(const std::string& uid) const;
    std::optional<Device> device(core_audio::AudioObjectID id) const;
    std::optional<core_audio::AudioObjectID> default_input_id() const;
    std::optional<core_audio::AudioObjectID> default_output_id() const;

    // Windows (read by the screen capture).
    void open_window(Window window);
    void close_window(std::uint32_t window_id);
    void resize_window(std::uint32_t window_id, double width, double height);
    void show_window(std::uint32_t window_id, bool on_screen);
    std::vector<Window> windows() const;

    // Permissions and their answers.
    void set_microphone(MicrophoneAccess access);
    MicrophoneAccess microphone() const;
    void set_screen(ScreenAccess access);
    ScreenAccess screen() const;
    void set_system_audio(SystemAudioAccess access);
    SystemAudioAccess system_audio() const;
    // Calls the blocks kept by on_demand requests, on this thread; answers how many.
    std::size_t deliver_answers();
    std::size_t pending_answers() const;

    // The opener: a failure text makes every later open fail with it.
    void fail_opening(std::optional<std::string> message);
    std::vector<std::string> opened_urls() const;

    // The fault plan: the given status (for proc_pidinfo and the responsible-process query, the given
    // answer) for the next call, or every call, of an operation; object and selector narrow the match.
    void fail_next(Operation operation, std::int64_t status, std::optional<std::uint32_t> object = {},
                   std::optional<std::uint32_t> selector = {});
    void fail_every(Operation operation, std::int64_t status, std::optional<std::uint32_t> object = {},
                    std::optional<std::uint32_t> selector = {});
    void clear_faults();

    // The call log.
    std::vector<Call> calls() const;
    std::vector<Call> calls_of(Operation operation) const;
    void clear_calls();
    // For the host's other parts: log a call, and take the fault planned for it, if any.
    void record(Call call);
    std::optional<std::int64_t> take_fault(Operation operation, std::uint32_t object, std::uint32_t selector);

    // The machine announces that it will sleep, or power off (a shutdown or restart): the workspace
    // notification is posted on the calling thread.
    void will_sleep();
    void will_power_off();

    // Plays a scenario from now on the host's clock; may be called again to add more.
    void play(const Scenario& scenario);
    // Applies the actions that are due; every call into the host does this first.
    void apply_due();
    std::size_t steps_pending() const;

    // The host's side of each platform call; src/platform calls these, the program never does.
    core_audio::OSStatus get_property_data_size(core_audio::AudioObjectID object,
                                                const core_audio::PropertyAddress* address,
                                                std::uint32_t* out_size);
    core_audio::OSStatus get_property_data(core_audio::AudioObjectID object,
                                           const core_audio::PropertyAddress* address, std::uint32_t* io_size,
                                           void* out_data);
    core_audio::OSStatus set_property_data(core_audio::AudioObjectID object,
                                           const core_audio::PropertyAddress* address, std::uint32_t size,
                                           const void* data);
    int proc_pidinfo(std::int32_t pid, int flavor, void* buffer, int buffer_size);
    std::int32_t responsible_pid(std::int32_t pid);
    std::optional<std::optional<std::string>> running_application_with_pid(std::int32_t pid);
    std::vector<std::int32_t> running_applications_with_bundle_identifier(const std::string& bundle_id);
    Result<void> open_url(const std::string& address);
    bool media_type_audio_available();
    int authorization_status();
    void request_access(const GrantBlock& completion);
    bool screen_preflight();
    bool screen_request();
    bool dlopen(const std::string& path);
    bool dlsym(const std::string& name);
    int tcc_preflight(const std::string& service);
    void tcc_request(const std::string& service, const GrantBlock& completion);

private:
    struct Impl;
    std::shared_ptr<runtime::Clock> clock_;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<MediaHost> media_;
};

// The host that platform calls go to now: the one installed last, or a bare default host (real clock,
// nothing but launchd and this program) when none is installed.
std::shared_ptr<Host> installed();

// Installs a host for its lifetime and puts the previous one back when released.
class Installation {
public:
    explicit Installation(std::shared_ptr<Host> host);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

private:
    std::shared_ptr<Host> previous_;
};

// A fresh host, installed until the end of the scope.
class ScopedHost {
public:
    explicit ScopedHost(std::shared_ptr<runtime::Clock> clock = runtime::real_clock())
        : host_(std::make_shared<Host>(std::move(clock))), installation_(host_) {}

    Host& operator*() const { return *host_; }
    Host* operator->() const { return host_.get(); }
    const std::shared_ptr<Host>& shared() const { return host_; }

private:
    std::shared_ptr<Host> host_;
    Installation installation_;
};

}  // namespace tandrel::platform::sim
