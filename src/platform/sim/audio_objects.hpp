#pragma once

// The simulated host's CoreAudio objects and devices: the system object, the process objects (a process
// gets one when it first uses audio), the audio devices with their input streams, the default devices, and
// the property reads and writes on all of them. Objects that another area keeps (process taps, aggregate
// devices) answer their own properties through ObjectOwner.

#include "platform/host_audio.hpp"
#include "platform/sim/core.hpp"
#include "platform/sim/processes.hpp"
#include "platform/sim/world.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

// Audio objects kept by another area; every call comes with the lock held and after the fault plan.
class ObjectOwner {
public:
    virtual ~ObjectOwner() = default;
    virtual bool owns(core_audio::AudioObjectID object) const = 0;
    virtual core_audio::OSStatus get_property_data_size(core_audio::AudioObjectID object,
                                                        const core_audio::PropertyAddress* address,
                                                        std::uint32_t* out_size) = 0;
    virtual core_audio::OSStatus get_property_data(core_audio::AudioObjectID object,
                                                   const core_audio::PropertyAddress* address,
                                                   std::uint32_t* io_size, void* out_data) = 0;
    virtual core_audio::OSStatus set_property_data(core_audio::AudioObjectID object,
                                                   const core_audio::PropertyAddress* address, std::uint32_t size,
                                                   const void* data) = 0;
};

class AudioObjects : public Area, public HostAudioObjects {
public:
    AudioObjects(Core& core, Processes& processes);

    // --- the world
    // Input use; the first start gives the process its CoreAudio process object.
    void start_input(std::int32_t pid);
    void stop_input(std::int32_t pid);
    // Gives the process an audio object without input use.
    core_audio::AudioObjectID register_audio(std::int32_t pid);
    std::optional<core_audio::AudioObjectID> process_object(std::int32_t pid) const;

    // Audio devices; ids are given by the host.
    core_audio::AudioObjectID add_device(Device device);
    void remove_device(const std::string& uid);
    void set_default_input(std::optional<std::string> uid);
    void set_default_output(std::optional<std::string> uid);
    std::optional<core_audio::AudioObjectID> device_id(const std::string& uid) const;
    std::optional<Device> device(core_audio::AudioObjectID id) const;
    std::optional<core_audio::AudioObjectID> default_input_id() const;
    std::optional<core_audio::AudioObjectID> default_output_id() const;

    // --- the host's side of the platform calls
    core_audio::OSStatus get_property_data_size(core_audio::AudioObjectID object,
                                                const core_audio::PropertyAddress* address,
                                                std::uint32_t* out_size) override;
    core_audio::OSStatus get_property_data(core_audio::AudioObjectID object,
                                           const core_audio::PropertyAddress* address, std::uint32_t* io_size,
                                           void* out_data) override;
    core_audio::OSStatus set_property_data(core_audio::AudioObjectID object,
                                           const core_audio::PropertyAddress* address, std::uint32_t size,
                                           const void* data) override;

    // --- for the other areas, with the lock held
    void add_owner(ObjectOwner& owner) { owners_.push_back(&owner); }
    std::optional<core_audio::AudioObjectID> register_audio_locked(std::int32_t pid);
    std::optional<core_audio::AudioObjectID> process_object_locked(std::int32_t pid) const;
    const Device* find_device(core_audio::AudioObjectID id) const;
    const Device* find_device(const std::string& uid) const;
    const Device* default_input_locked() const { return find_device(default_input_); }

    bool apply(const Action& action) override;
    void process_gone(std::int32_t pid) override;

private:
    struct ProcessObject {
        std::int32_t pid = 0;
        core_audio::AudioObjectID id = 0;
        bool running_input = false;
    };
    struct DeviceEntry {
        core_audio::AudioObjectID id = 0;
        Device device;
        std::vector<core_audio::AudioObjectID> stream_ids;
    };
    struct Value;

    ProcessObject* find_object_of(std::int32_t pid);
    const ProcessObject* find_object(core_audio::AudioObjectID id) const;
    const DeviceEntry* find_entry(const std::string& uid) const;
    const DeviceEntry* find_entry(core_audio::AudioObjectID id) const;
    ObjectOwner* owner_of(core_audio::AudioObjectID object) const;
    void set_input(std::int32_t pid, bool running);
    core_audio::AudioObjectID add_device_locked(Device device);
    void set_default(core_audio::AudioObjectID& which, const std::optional<std::string>& uid);
    core_audio::OSStatus resolve(core_audio::AudioObjectID object, const core_audio::PropertyAddress& address,
                                 Value& out) const;

    Core& core_;
    Processes& processes_;
    std::vector<ObjectOwner*> owners_;
    // Process objects in the order they came into being, as the process list gives them.
    std::vector<ProcessObject> process_objects_;
    std::vector<DeviceEntry> devices_;
    core_audio::AudioObjectID default_input_ = 0;
    core_audio::AudioObjectID default_output_ = 0;
    core_audio::AudioObjectID next_id_ = 100;
};

}  // namespace tandrel::platform::sim
