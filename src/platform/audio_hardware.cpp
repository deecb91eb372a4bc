// CoreAudio's hardware is the installed host's.
#include "platform/audio_hardware.hpp"

#include "platform/host.hpp"
#include "platform/host_audio.hpp"

namespace tandrel::platform::core_audio {

// The host is looked up again on each call, so one must be installed first, and a later call
// reaches whichever host is installed by then. The host's status is returned unchanged, and
// out_proc_id is passed on untested.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_proc_id) {
    return installed_host()->audio_hardware().create_io_proc(device, proc, client_data, out_proc_id);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) {
    return installed_host()->audio_hardware().destroy_io_proc(device, proc_id);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) {
    return installed_host()->audio_hardware().device_start(device, proc_id);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
    return installed_host()->audio_hardware().device_stop(device, proc_id);
}

OSStatus AudioHardwareCreateProcessTap(const TapDescription* description, AudioObjectID* out_tap) {
    return installed_host()->audio_hardware().create_process_tap(description, out_tap);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) { return installed_host()->audio_hardware().destroy_process_tap(tap); }

OSStatus AudioHardwareCreateAggregateDevice(const ns::Ref& description, AudioObjectID* out_device) {
    return installed_host()->audio_hardware().create_aggregate_device(description, out_device);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
    return installed_host()->audio_hardware().destroy_aggregate_device(device);
}

std::uint64_t AudioGetCurrentHostTime() { return installed_host()->audio_hardware().host_time_now(); }

std::uint64_t AudioConvertHostTimeToNanos(std::uint64_t host_time) {
    // The product is formed in 128 bits because in 64 it would overflow once host_time passed
    // about 18.4 billion ticks. Multiplying before dividing keeps the fractions of a second that
    // dividing first would drop.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(host_time) * 1'000'000'000u /
                                      host_ticks_per_second);
}

// The inverse conversion, widened in the same way. Both divisions round down, so a value converted
// there and back can come out slightly smaller but not larger, as long as both results fit in 64
// bits.
std::uint64_t AudioConvertNanosToHostTime(std::uint64_t nanos) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(nanos) * host_ticks_per_second /
                                      1'000'000'000u);
}

}  // namespace tandrel::platform::core_audio
