#pragma once

// The muxer sits below the encoders, so the packet type they hand it lives here; it keeps the encoders'
// namespace because that is where every producer and consumer names it.

#include <cstdint>
#include <vector>

namespace tandrel::media {

// One encoded frame on its way to the muxer.
struct EncodedPacket {
    std::vector<std::uint8_t> data;
    std::int64_t timestamp = 0;  // milliseconds on the recording's timeline
    bool key_frame = false;
};

}  // namespace tandrel::media
