#pragma once

// CoreVideo pixel buffers as screen capture hands them out: a size, a pixel format code and, for
// bi-planar formats, two planes whose rows may be padded. Plane addresses are valid only while the buffer
// is locked; every lock must be undone.

#include "platform/four_char.hpp"

#include <cstddef>
#include <cstdint>

namespace tandrel::platform::core_video {

struct PixelBufferObject;
using CVPixelBufferRef = PixelBufferObject*;
using CVReturn = std::int32_t;

inline constexpr CVReturn success = 0;
inline constexpr CVReturn invalid_argument = -6661;
inline constexpr CVReturn unlock_without_lock = -6662;

inline constexpr std::uint64_t lock_read_only = 1;

namespace pixel_format {
// Bi-planar 8-bit 4:2:0 Y'CbCr, video range: NV12.
inline constexpr std::uint32_t nv12_video_range = four_char_code("420v");
inline constexpr std::uint32_t bgra = four_char_code("BGRA");
}  // namespace pixel_format

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
std::uint32_t CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, std::uint64_t flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, std::uint64_t flags);
std::size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
// Null when the buffer is not locked or has no such plane.
const void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t plane);

}  // namespace tandrel::platform::core_video
