// Sample buffers are the host's objects; these accessors read them as CoreMedia would.
#include "platform/core_media.hpp"

#include "platform/media_objects.hpp"

namespace tandrel::platform::core_media {

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef buffer) {
    // A null buffer yields a time with flags 0, so its valid bit is clear.
    return buffer ? buffer->presentation : CMTime{};
}

ns::Ref CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef buffer) {
    return buffer ? buffer->attachments : nullptr;
}

core_video::CVPixelBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef buffer) {
    return buffer ? buffer->pixel_buffer.get() : nullptr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer) {
    return buffer && buffer->format ? &*buffer->format : nullptr;
}

const core_audio::StreamDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMFormatDescriptionRef description) {
    return description && description->audio ? &*description->audio : nullptr;
}

// Copies each audio buffer's bytes into a new block, then describes those copies in the list. When
// an error status is returned, neither output has been written and there is nothing to release.
core_audio::OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(CMSampleBufferRef buffer,
                                                                             core_audio::AudioBufferList* out_list,
                                                                             CMBlockBufferRef* out_block) {
    if (buffer == nullptr || out_list == nullptr || out_block == nullptr) return status::required_parameter_missing;
    if (buffer->buffer_list_status != status::ok) return buffer->buffer_list_status;
    auto* block = new BlockBufferObject;
    // Reserving first keeps the stored elements in place while entries take addresses from them.
    block->storage.reserve(buffer->audio.size());
    for (const auto& data : buffer->audio) {
        block->storage.push_back(data.bytes);
        core_audio::AudioBuffer entry;
        entry.number_channels = data.channels;
        entry.data_byte_size = static_cast<std::uint32_t>(data.bytes.size());
        // With null_data the entry keeps its byte size but has a null pointer, so a reader must
        // test the pointer as well as the size.
        entry.data = data.null_data ? nullptr : block->storage.back().data();
        block->buffers.push_back(entry);
    }
    // Set after the loop, since adding entries can move the array the list points to.
    out_list->number_buffers = static_cast<std::uint32_t>(block->buffers.size());
    out_list->buffers = block->buffers.data();
    *out_block = block;
    return status::ok;
}

// Frees the entries and the copied bytes together, so the list must not be read afterwards; null
// does nothing.
void CMBlockBufferRelease(CMBlockBufferRef block) { delete block; }

}  // namespace tandrel::platform::core_media
