#pragma once

// What the encoders hand the muxer.

#include <cstdint>
#include <vector>

namespace tandrel::records {

// One encoded frame on its way to the muxer.
struct EncodedPacket {
    std::vector<std::uint8_t> data;
    std::int64_t timestamp = 0;  // milliseconds on the recording's timeline
    bool key_frame = false;
};

}  // namespace tandrel::records
