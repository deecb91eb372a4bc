#pragma once

// The CoreAudio object model as this program uses it: objects named by 32-bit ids (the system object is 1),
// properties named by an address of selector, scope and element, read and written as raw bytes with
// explicit sizes, and a signed 32-bit status for every call (0 is success).
//
// Property values as the simulated host gives them:
//   arrays of object ids: 4 bytes each; a read into less room gets as many whole ids as fit, and the size
//   written back says how many bytes were filled;
//   scalars (u32, i32): exactly 4 bytes of room are needed;
//   strings: an 8-byte cf::StringRef owned by the reader (release it), null when the object has none;
//   stream formats: a 40-byte StreamDescription.

#include "platform/four_char.hpp"

#include <cstdint>

namespace tandrel::platform::core_audio {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
};

inline constexpr AudioObjectID system_object = 1;
inline constexpr std::uint32_t main_element = 0;

namespace scope {
inline constexpr std::uint32_t global = four_char_code("glob");
inline constexpr std::uint32_t input = four_char_code("inpt");
inline constexpr std::uint32_t output = four_char_code("outp");
}  // namespace scope

namespace selector {
// Of the system object.
inline constexpr std::uint32_t process_object_list = four_char_code("prs#");
inline constexpr std::uint32_t default_input_device = four_char_code("dIn ");
inline constexpr std::uint32_t default_output_device = four_char_code("dOut");
// Of a process object.
inline constexpr std::uint32_t process_is_running_input = four_char_code("piri");
inline constexpr std::uint32_t process_pid = four_char_code("ppid");
inline constexpr std::uint32_t process_bundle_id = four_char_code("pbid");
// Of a device.
inline constexpr std::uint32_t device_uid = four_char_code("uid ");
inline constexpr std::uint32_t device_streams = four_char_code("stm#");
// Of a stream.
inline constexpr std::uint32_t stream_virtual_format = four_char_code("sfmt");
// Of a process tap.
inline constexpr std::uint32_t tap_format = four_char_code("tfmt");
inline constexpr std::uint32_t tap_description = four_char_code("tdsc");
}  // namespace selector

// Statuses the simulated host answers with. Only -50 (a bad parameter) has a fixed meaning that the
// program's diagnostics rely on; the others are this layer's own.
namespace status {
inline constexpr OSStatus ok = 0;
inline constexpr OSStatus bad_parameter = -50;
inline constexpr OSStatus bad_object = -66601;
inline constexpr OSStatus unknown_property = -66602;
inline constexpr OSStatus bad_property_size = -66603;
inline constexpr OSStatus unsupported_operation = -66604;
}  // namespace status

// A linear PCM stream format, 40 bytes.
struct StreamDescription {
    double sample_rate = 0;
    std::uint32_t format_id = 0;
    std::uint32_t format_flags = 0;
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
    std::uint32_t bytes_per_frame = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

namespace format_flag {
inline constexpr std::uint32_t is_float = 1u << 0;
inline constexpr std::uint32_t non_interleaved = 0x20;
}  // namespace format_flag

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const PropertyAddress* address,
                                        std::uint32_t qualifier_size, const void* qualifier,
                                        std::uint32_t* out_size);

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const PropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier,
                                    std::uint32_t* io_size, void* out_data);

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const PropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier, std::uint32_t size,
                                    const void* data);

}  // namespace tandrel::platform::core_audio
