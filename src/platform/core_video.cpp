// Pixel buffers are the host's objects; these accessors read them as CoreVideo would.
#include "platform/core_video.hpp"

#include "platform/live_objects.hpp"
#include "platform/media_objects.hpp"

namespace tandrel::platform::core_video {
namespace {

// One count for all buffers, beside each buffer's own locks; a successful lock or unlock changes
// both, so a lock never undone shows here too.
LiveCounter& live_locks() {
    static LiveCounter counter{"pixel buffer lock"};
    return counter;
}

}  // namespace

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return buffer ? buffer->width : 0; }
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) { return buffer ? buffer->height : 0; }
std::uint32_t CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) { return buffer ? buffer->pixel_format : 0; }

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, std::uint64_t /*flags*/) {
    if (buffer == nullptr) return invalid_argument;
    // A refused lock adds nothing to the count, so the caller must not unlock after it.
    if (buffer->lock_status != success) return buffer->lock_status;
    buffer->locks.fetch_add(1, std::memory_order_acq_rel);
    live_locks().created();
    return success;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, std::uint64_t /*flags*/) {
    if (buffer == nullptr) return invalid_argument;
    int held = buffer->locks.load(std::memory_order_acquire);
    // Lowers the count only while it is above zero; a failed exchange reloads held, and the loop
    // tests it again. With a count of 1 and two unlocks racing, one makes it 0 and the other reads
    // 0 and gets unlock_without_lock.
    while (held > 0 && !buffer->locks.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) {
    }
    if (held <= 0) return unlock_without_lock;
    live_locks().released();
    return success;
}

std::size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer) { return buffer ? buffer->planes.size() : 0; }

const void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
    if (buffer == nullptr || plane >= buffer->planes.size()) return nullptr;
    // Locks nest, so the address stays available until the last one is undone.
    if (buffer->locks.load(std::memory_order_acquire) <= 0) return nullptr;
    return buffer->planes[plane].data();
}

std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
    // Needs no lock, unlike the plane's address.
    return buffer && plane < buffer->bytes_per_row.size() ? buffer->bytes_per_row[plane] : 0;
}

std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
    return buffer && plane < buffer->plane_heights.size() ? buffer->plane_heights[plane] : 0;
}

}  // namespace tandrel::platform::core_video
