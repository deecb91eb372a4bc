// On this system CoreAudio is the simulated host's.
#include "platform/core_audio.hpp"

#include "platform/sim/host.hpp"

namespace tandrel::platform::core_audio {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const PropertyAddress* address,
                                        std::uint32_t /*qualifier_size*/, const void* /*qualifier*/,
                                        std::uint32_t* out_size) {
    auto host = sim::installed();
    if (host->media().owns(object)) return host->media().get_property_data_size(object, address, out_size);
    return host->get_property_data_size(object, address, out_size);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const PropertyAddress* address,
                                    std::uint32_t /*qualifier_size*/, const void* /*qualifier*/,
                                    std::uint32_t* io_size, void* out_data) {
    auto host = sim::installed();
    if (host->media().owns(object)) return host->media().get_property_data(object, address, io_size, out_data);
    return host->get_property_data(object, address, io_size, out_data);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const PropertyAddress* address,
                                    std::uint32_t /*qualifier_size*/, const void* /*qualifier*/, std::uint32_t size,
                                    const void* data) {
    auto host = sim::installed();
    if (host->media().owns(object)) return host->media().set_property_data(object, address, size, data);
    return host->set_property_data(object, address, size, data);
}

}  // namespace tandrel::platform::core_audio
