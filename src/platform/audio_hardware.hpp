#pragma once

// CoreAudio beyond properties: process taps, private aggregate devices, IO procedures on devices and the
// host clock. Buffers and time stamps have the system's layout in spirit, not in bytes: the program only
// ever meets them through these declarations.

#include "platform/core_audio.hpp"
#include "platform/foundation.hpp"

#include <cstdint>

namespace tandrel::platform::core_audio {

class TapDescription;

struct AudioBuffer {
    std::uint32_t number_channels = 0;
    std::uint32_t data_byte_size = 0;
    void* data = nullptr;
};

struct AudioBufferList {
    std::uint32_t number_buffers = 0;
    AudioBuffer* buffers = nullptr;
};

struct AudioTimeStamp {
    double sample_time = 0;
    std::uint64_t host_time = 0;
    double rate_scalar = 0;
    std::uint64_t word_clock_time = 0;
    std::uint32_t flags = 0;
    std::uint32_t reserved = 0;
};

namespace time_stamp_flag {
inline constexpr std::uint32_t sample_time_valid = 1u << 0;
inline constexpr std::uint32_t host_time_valid = 1u << 1;
}  // namespace time_stamp_flag

struct IOProcObject;
using AudioDeviceIOProcID = IOProcObject*;
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                                       const AudioTimeStamp* input_time, AudioBufferList* output,
                                       const AudioTimeStamp* output_time, void* client_data);

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_proc_id);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id);
// Returns once a callback of this procedure that is running has returned.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id);

OSStatus AudioHardwareCreateProcessTap(const TapDescription* description, AudioObjectID* out_tap);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);
// The description is a dictionary with string keys.
OSStatus AudioHardwareCreateAggregateDevice(const ns::Ref& description, AudioObjectID* out_device);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);

// The host clock: ticks of a fixed rate since boot.
std::uint64_t AudioGetCurrentHostTime();
std::uint64_t AudioConvertHostTimeToNanos(std::uint64_t host_time);
std::uint64_t AudioConvertNanosToHostTime(std::uint64_t nanos);

}  // namespace tandrel::platform::core_audio
