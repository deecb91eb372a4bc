#pragma once

// The simulated host's capture side: displays, what processes and microphones sound like, process taps,
// private aggregate devices, IO procedures on devices, and screen-capture streams with their outputs.
//
//   host->media().set_voice(700, sim::Voice::tone(440));       // the call plays A4
//   host->media().set_device_voice("BuiltInMic", sim::Voice::tone(1000));
//   ... start capture ...
//   clock->advance(10ms); host->media().pump();                // delivers what is due, on this thread
//
// pump() delivers, in time order, every frame, audio buffer and IO cycle that is due by the clock's
// current time, with the time stamps of their due times: frames every minimum frame interval of the
// stream's configuration (at most 60 a second), audio in 10 ms buffers. It may run on any thread, also on
// a thread of its own while the code under test starts and stops capture; callbacks are called with no
// lock held. AudioDeviceStop waits for a callback of that procedure that is running.
//
// Frames are painted by painter.hpp with the captured window's id (or the display's) and the stream's
// frame counter; a captured window that is closed or off screen gives idle frames without a picture.
// A tap gives the mix of the voices of the processes it records; screen capture's audio output every
// voice (without this program's when the configuration excludes it); a microphone its device's voice.
// Channel 0 carries the voice, channel 1 the voice at half amplitude, so planar and interleaved layouts
// can be told apart. An aggregate device delivers the input buffers of its sub-device first and the tap's
// buffers last.

#include "platform/audio_hardware.hpp"
#include "platform/screen_capture_kit.hpp"
#include "platform/sim/voice.hpp"

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

class Host;
enum class Operation;

class MediaHost {
public:
    explicit MediaHost(Host& host);
    ~MediaHost();
    MediaHost(const MediaHost&) = delete;
    MediaHost& operator=(const MediaHost&) = delete;

    // --- the world

    // One 1920 x 1080 display at (0, 0) with id 1 unless set.
    void set_displays(std::vector<sck::Display> displays);
    std::vector<sck::Display> displays() const;
    // A process's voice; gives the process a CoreAudio process object, as playing audio does.
    void set_voice(std::int32_t pid, Voice voice);
    void set_device_voice(const std::string& uid, Voice voice);
    // The format of new taps (float stereo, interleaved, 48 kHz unless set).
    void set_tap_format(core_audio::StreamDescription format);
    // Screen capture's system-audio buffers: the configuration's rate and channels, planar float,
    // unless a format is set here.
    void set_system_audio_format(std::optional<core_audio::StreamDescription> format);
    // IO cycles arrive without a valid host time while set.
    void set_host_time_missing(bool missing);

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

    // Called on the calling thread, with no lock held, as each CoreAudio hardware call begins.
    void set_call_observer(std::function<void(Operation)> observer);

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
    };
    std::vector<StreamRecord> streams() const;

    struct TapRecord {
        core_audio::AudioObjectID id = 0;
        bool alive = true;
        std::string uuid;
        std::string name;
        bool is_private = false;
        bool exclusive = false;
        std::vector<std::uint32_t> processes;
        std::size_t updates = 0;  // successful 'tdsc' writes
    };
    std::vector<TapRecord> taps() const;

    struct AggregateRecord {
        core_audio::AudioObjectID id = 0;
        bool alive = true;
        ns::Ref description;
    };
    std::vector<AggregateRecord> aggregates() const;

    struct IOProcRecord {
        core_audio::AudioObjectID device = 0;
        bool alive = true;
        bool started = false;
        std::uint64_t cycles = 0;
    };
    std::vector<IOProcRecord> io_procs() const;

    // --- delivery

    void pump();

    // --- the host's side of the platform calls

    void shareable_content(bool exclude_desktop_windows, bool on_screen_only,
                           const sck::ShareableContentBlock& completion);
    std::optional<sck::Error> refuses(Operation operation, std::string text = {});
    std::uint64_t create_stream(const std::shared_ptr<sck::ContentFilter>& filter,
                                const std::shared_ptr<sck::StreamConfiguration>& configuration,
                                std::shared_ptr<sck::StreamDelegate> delegate, sck::Error* error);
    void release_stream(std::uint64_t id);
    bool add_stream_output(std::uint64_t id, std::shared_ptr<sck::StreamOutput> output, sck::OutputType type,
                           const void* queue, sck::Error* error);
    void start_capture(std::uint64_t id, const sck::CompletionBlock& completion);
    void update_content_filter(std::uint64_t id, const std::shared_ptr<sck::ContentFilter>& filter,
                               const sck::CompletionBlock& completion);
    void update_configuration(std::uint64_t id, const std::shared_ptr<sck::StreamConfiguration>& configuration,
                              const sck::CompletionBlock& completion);
    void stop_capture(std::uint64_t id, const sck::CompletionBlock& completion);

    bool owns(core_audio::AudioObjectID object) const;
    core_audio::OSStatus get_property_data_size(core_audio::AudioObjectID object,
                                                const core_audio::PropertyAddress* address, std::uint32_t* out_size);
    core_audio::OSStatus get_property_data(core_audio::AudioObjectID object,
                                           const core_audio::PropertyAddress* address, std::uint32_t* io_size,
                                           void* out_data);
    core_audio::OSStatus set_property_data(core_audio::AudioObjectID object,
                                           const core_audio::PropertyAddress* address, std::uint32_t size,
                                           const void* data);
    core_audio::OSStatus create_process_tap(const core_audio::TapDescription* description,
                                            core_audio::AudioObjectID* out_tap);
    core_audio::OSStatus destroy_process_tap(core_audio::AudioObjectID tap);
    core_audio::OSStatus create_aggregate_device(const ns::Ref& description, core_audio::AudioObjectID* out_device);
    core_audio::OSStatus destroy_aggregate_device(core_audio::AudioObjectID device);
    core_audio::OSStatus create_io_proc(core_audio::AudioObjectID device, core_audio::AudioDeviceIOProc proc,
                                        void* client_data, core_audio::AudioDeviceIOProcID* out_proc_id);
    core_audio::OSStatus destroy_io_proc(core_audio::AudioObjectID device, core_audio::AudioDeviceIOProcID proc_id);
    core_audio::OSStatus device_start(core_audio::AudioObjectID device, core_audio::AudioDeviceIOProcID proc_id);
    core_audio::OSStatus device_stop(core_audio::AudioObjectID device, core_audio::AudioDeviceIOProcID proc_id);
    std::uint64_t host_time_now() const;

private:
    void observe(Operation operation);
    struct Impl;
    Host& host_;
    std::unique_ptr<Impl> impl_;
};

// The host clock's rate: 24 MHz, as on Apple silicon.
inline constexpr std::uint64_t host_ticks_per_second = 24'000'000;

}  // namespace tandrel::platform::sim
