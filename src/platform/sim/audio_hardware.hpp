#pragma once

// The simulated host's CoreAudio hardware: process taps, private aggregate devices and IO procedures on
// devices, with their IO cycles. Every 10 ms a started procedure gets one cycle: a device's input buffers,
// or an aggregate device's sub-device inputs first and its tap's mix last (a tap gives the mix of the
// voices of the processes it records). AudioDeviceStop and AudioDeviceDestroyIOProcID wait for a cycle of
// that procedure that is running.

#include "platform/host_audio.hpp"
#include "platform/sim/audio_objects.hpp"
#include "platform/sim/core.hpp"
#include "platform/sim/sounds.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

class AudioHardware : public Area, public HostAudioHardware, public ObjectOwner {
public:
    AudioHardware(Core& core, AudioObjects& objects, Sounds& sounds);
    ~AudioHardware() override;

    // --- the world
    // The format of new taps (float stereo, interleaved, 48 kHz unless set).
    void set_tap_format(core_audio::StreamDescription format);
    // IO cycles arrive without a valid host time while set.
    void set_host_time_missing(bool missing);

    // --- what the code did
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
        bool stopping = false;  // a stop waits for the cycles that fell due before it
    };
    std::vector<IOProcRecord> io_procs() const;

    // --- the host's side of the platform calls
    core_audio::OSStatus create_process_tap(const core_audio::TapDescription* description,
                                            core_audio::AudioObjectID* out_tap) override;
    core_audio::OSStatus destroy_process_tap(core_audio::AudioObjectID tap) override;
    core_audio::OSStatus create_aggregate_device(const ns::Ref& description,
                                                 core_audio::AudioObjectID* out_device) override;
    core_audio::OSStatus destroy_aggregate_device(core_audio::AudioObjectID device) override;
    core_audio::OSStatus create_io_proc(core_audio::AudioObjectID device, core_audio::AudioDeviceIOProc proc,
                                        void* client_data, core_audio::AudioDeviceIOProcID* out_proc_id) override;
    core_audio::OSStatus destroy_io_proc(core_audio::AudioObjectID device,
                                         core_audio::AudioDeviceIOProcID proc_id) override;
    core_audio::OSStatus device_start(core_audio::AudioObjectID device,
                                      core_audio::AudioDeviceIOProcID proc_id) override;
    core_audio::OSStatus device_stop(core_audio::AudioObjectID device,
                                     core_audio::AudioDeviceIOProcID proc_id) override;
    std::uint64_t host_time_now() override;

    // The properties of taps and aggregate devices, with the lock held.
    bool owns(core_audio::AudioObjectID object) const override;
    core_audio::OSStatus get_property_data_size(core_audio::AudioObjectID object,
                                                const core_audio::PropertyAddress* address,
                                                std::uint32_t* out_size) override;
    core_audio::OSStatus get_property_data(core_audio::AudioObjectID object,
                                           const core_audio::PropertyAddress* address, std::uint32_t* io_size,
                                           void* out_data) override;
    core_audio::OSStatus set_property_data(core_audio::AudioObjectID object,
                                           const core_audio::PropertyAddress* address, std::uint32_t size,
                                           const void* data) override;

    std::optional<DueItem> earliest_due(runtime::Instant now) override;
    PumpJob take_delivery(const DueItem& item) override;

private:
    struct TapState {
        TapRecord record;
        core_audio::StreamDescription format;
    };
    struct AggregateState {
        AggregateRecord record;
        std::optional<std::string> subdevice_uid;
        std::optional<std::string> tap_uuid;
    };
    struct IOProcState;

    TapState* tap(core_audio::AudioObjectID id);
    const TapState* tap_by_uuid(const std::string& uuid) const;
    AggregateState* aggregate(core_audio::AudioObjectID id);
    IOProcState* io_proc(core_audio::AudioObjectID device, core_audio::AudioDeviceIOProcID id);
    // Waits, with `lock` held on the core, until no cycle of the procedure is running.
    void wait_idle(Lock& lock, core_audio::AudioObjectID device, core_audio::AudioDeviceIOProcID id);
    // The input buffers of the procedure's next cycle, and the rate they run at.
    std::vector<AudioData> cycle_input(const IOProcState& p, double& rate);
    PumpJob deliver_cycle(IOProcState& p, runtime::Instant due, std::vector<AudioData> buffers, double rate);

    Core& core_;
    AudioObjects& objects_;
    Sounds& sounds_;
    std::condition_variable idle_;
    core_audio::StreamDescription tap_format_;
    bool host_time_missing_ = false;
    std::vector<TapState> taps_;
    std::vector<AggregateState> aggregates_;
    std::vector<std::unique_ptr<IOProcState>> io_procs_;
    std::uint64_t next_proc_ = 1;
    core_audio::AudioObjectID next_object_;
};

}  // namespace tandrel::platform::sim
