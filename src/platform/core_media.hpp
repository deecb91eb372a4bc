#pragma once

// CoreMedia sample buffers as screen capture delivers them: a presentation time, sample attachments
// (screen capture's frame status lives there), and either a pixel buffer or audio with its format
// description. Sample buffers handed to a callback are borrowed for the call.

#include "platform/audio_hardware.hpp"
#include "platform/core_audio.hpp"
#include "platform/core_video.hpp"
#include "platform/foundation.hpp"

#include <cstdint>

namespace tandrel::platform::core_media {

struct CMTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;
};

namespace time_flag {
inline constexpr std::uint32_t valid = 1u << 0;
}

struct SampleBufferObject;
using CMSampleBufferRef = const SampleBufferObject*;
struct FormatDescriptionObject;
using CMFormatDescriptionRef = const FormatDescriptionObject*;
struct BlockBufferObject;
using CMBlockBufferRef = BlockBufferObject*;

namespace status {
inline constexpr core_audio::OSStatus ok = 0;
inline constexpr core_audio::OSStatus required_parameter_missing = -12731;
inline constexpr core_audio::OSStatus array_too_small = -12737;
inline constexpr core_audio::OSStatus no_audio = -12745;
}  // namespace status

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef buffer);

// An array of attachment dictionaries (one per sample); null when the buffer has none.
ns::Ref CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef buffer);

// The frame's pixel buffer, borrowed; null for audio or a frame without picture.
core_video::CVPixelBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef buffer);

// Borrowed; null when the buffer carries none.
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer);
// The audio stream description of an audio format; null for any other description.
const core_audio::StreamDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMFormatDescriptionRef description);

// The buffer's audio as a buffer list. The list points into a block buffer that the caller receives
// retained in `out_block` and gives back with CMBlockBufferRelease once done with the list.
core_audio::OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(CMSampleBufferRef buffer,
                                                                             core_audio::AudioBufferList* out_list,
                                                                             CMBlockBufferRef* out_block);
void CMBlockBufferRelease(CMBlockBufferRef block);

}  // namespace tandrel::platform::core_media
