#pragma once

// What the recording engine hands the uploader for the live transcript while a recording runs.

#include <cstdint>
#include <vector>

namespace tandrel::records {

// One live-audio chunk: a complete audio-only WebM file holding the recording's audio of one 30-second
// window. `number` is the window's index on the recording's timeline from 0; `last` is set only on the
// chunk sent when the recording ends.
struct AudioChunk {
    std::uint32_t number = 0;
    std::vector<std::uint8_t> bytes;
    bool last = false;

    friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

}  // namespace tandrel::records
