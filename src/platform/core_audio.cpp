// CoreAudio's objects are the installed host's.
#include "platform/core_audio.hpp"

#include "platform/host.hpp"
#include "platform/host_audio.hpp"

namespace tandrel::platform::core_audio {

// The qualifier is accepted to keep the call's signature but dropped here, so it cannot influence
// the answer.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const PropertyAddress* address,
                                        std::uint32_t /*qualifier_size*/, const void* /*qualifier*/,
                                        std::uint32_t* out_size) {
    return installed_host()->audio_objects().get_property_data_size(object, address, out_size);
}

// io_size works both ways: the caller sets it to the room in out_data and reads back the bytes
// filled. With three object ids and 8 bytes of room, two ids arrive and the size stays 8.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const PropertyAddress* address,
                                    std::uint32_t /*qualifier_size*/, const void* /*qualifier*/,
                                    std::uint32_t* io_size, void* out_data) {
    return installed_host()->audio_objects().get_property_data(object, address, io_size, out_data);
}

// The size goes by value, since nothing is reported back through it; only the status tells whether
// the write succeeded.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const PropertyAddress* address,
                                    std::uint32_t /*qualifier_size*/, const void* /*qualifier*/, std::uint32_t size,
                                    const void* data) {
    return installed_host()->audio_objects().set_property_data(object, address, size, data);
}

}  // namespace tandrel::platform::core_audio
