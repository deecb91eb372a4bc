/*
 * Declares the two interfaces through which audio calls reach the host: one reads and writes
 * object properties, the other makes, runs and destroys taps, aggregate devices and their
 * callbacks. Apart from the clock reading, calls answer with an OSStatus and hand results back
 * through pointers. Taps and devices made by the second are named by the same ID type that the
 * first takes.
 */
#pragma once

// The host's CoreAudio: its objects and their properties (core_audio.cpp), and its hardware, process taps,
// aggregate devices and IO procedures (audio_hardware.cpp).

#include "platform/audio_hardware.hpp"
#include "platform/core_audio.hpp"
#include "platform/foundation.hpp"

#include <cstdint>

namespace tandrel::platform {

// The host clock's rate: 24 MHz, as on Apple silicon.
inline constexpr std::uint64_t host_ticks_per_second = 24'000'000;

class HostAudioObjects {
public:
    virtual ~HostAudioObjects() = default;

    // Some properties vary in length, so a caller can ask for the size first and then pass a
    // buffer of that size to get_property_data.
    virtual core_audio::OSStatus get_property_data_size(core_audio::AudioObjectID object,
                                                        const core_audio::PropertyAddress* address,
                                                        std::uint32_t* out_size) = 0;
    // As in CoreAudio, io_size holds the buffer's capacity on entry and the bytes written on
    // return.
    virtual core_audio::OSStatus get_property_data(core_audio::AudioObjectID object,
                                                   const core_audio::PropertyAddress* address,
                                                   std::uint32_t* io_size, void* out_data) = 0;
    virtual core_audio::OSStatus set_property_data(core_audio::AudioObjectID object,
                                                   const core_audio::PropertyAddress* address, std::uint32_t size,
                                                   const void* data) = 0;
};

class HostAudioHardware {
public:
    virtual ~HostAudioHardware() = default;

    virtual core_audio::OSStatus create_process_tap(const core_audio::TapDescription* description,
                                                    core_audio::AudioObjectID* out_tap) = 0;
    virtual core_audio::OSStatus destroy_process_tap(core_audio::AudioObjectID tap) = 0;
    // The description is a Foundation dictionary, as CoreAudio expects for aggregate devices.
    virtual core_audio::OSStatus create_aggregate_device(const ns::Ref& description,
                                                         core_audio::AudioObjectID* out_device) = 0;
    virtual core_audio::OSStatus destroy_aggregate_device(core_audio::AudioObjectID device) = 0;
    // client_data is an untyped pointer meant for the procedure, so what it points to must outlive
    // the last callback. The ID written to out_proc_id, not the function pointer, names the
    // procedure in the start, stop and destroy calls.
    virtual core_audio::OSStatus create_io_proc(core_audio::AudioObjectID device, core_audio::AudioDeviceIOProc proc,
                                                void* client_data, core_audio::AudioDeviceIOProcID* out_proc_id) = 0;
    virtual core_audio::OSStatus destroy_io_proc(core_audio::AudioObjectID device,
                                                 core_audio::AudioDeviceIOProcID proc_id) = 0;
    virtual core_audio::OSStatus device_start(core_audio::AudioObjectID device,
                                              core_audio::AudioDeviceIOProcID proc_id) = 0;
    // Returns once a callback of this procedure that is running has returned.
    virtual core_audio::OSStatus device_stop(core_audio::AudioObjectID device,
                                             core_audio::AudioDeviceIOProcID proc_id) = 0;
    // The host clock now, in ticks of host_ticks_per_second.
    virtual std::uint64_t host_time_now() = 0;
};

}  // namespace tandrel::platform
