/*
 * Counts pixel, sample and block buffer objects: a constructor adds one to its kind's counter and
 * the destructor takes it off again. Copying is deleted in the header, so no copy can escape the
 * count.
 */
#include "platform/media_objects.hpp"

#include "platform/live_objects.hpp"

namespace tandrel::platform {
namespace {

LiveCounter& live_pixel_buffers() {
    // The counter registers itself when the first buffer of its kind is made.
    static LiveCounter counter{"pixel buffer"};
    return counter;
}
LiveCounter& live_sample_buffers() {
    static LiveCounter counter{"sample buffer"};
    return counter;
}
LiveCounter& live_block_buffers() {
    static LiveCounter counter{"block buffer"};
    return counter;
}

}  // namespace

core_video::PixelBufferObject::PixelBufferObject() { live_pixel_buffers().created(); }
core_video::PixelBufferObject::~PixelBufferObject() { live_pixel_buffers().released(); }
core_media::SampleBufferObject::SampleBufferObject() { live_sample_buffers().created(); }
core_media::SampleBufferObject::~SampleBufferObject() { live_sample_buffers().released(); }
core_media::BlockBufferObject::BlockBufferObject() { live_block_buffers().created(); }
core_media::BlockBufferObject::~BlockBufferObject() { live_block_buffers().released(); }

}  // namespace tandrel::platform
