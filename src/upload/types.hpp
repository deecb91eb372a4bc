#pragma once

// The two values the recording engine hands the uploader while a recording runs.

#include "common/rfc3339.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tandrel::upload::uploader {

// The state of the growing recording file, on a watch channel (only the latest value counts). After every
// write: the bytes so far, no stop time, not finished. Once at the end, after the file is complete and
// closed: the total size, the stop time and finished.
struct FileProgress {
    std::uint64_t bytes = 0;
    std::optional<UtcTime> stopped_at;
    bool finished = false;

    friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

}  // namespace tandrel::upload::uploader

namespace tandrel::recorder::live_audio {

// One live-audio chunk: a complete audio-only WebM file holding the recording's audio of one 30-second
// window. `number` is the window's index on the recording's timeline from 0; `last` is set only on the
// chunk sent when the recording ends.
struct AudioChunk {
    std::uint32_t number = 0;
    std::vector<std::uint8_t> bytes;
    bool last = false;

    friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

}  // namespace tandrel::recorder::live_audio
