#pragma once

// What the recording engine tells the uploader about the growing recording file.

#include "common/rfc3339.hpp"

#include <cstdint>
#include <optional>

namespace tandrel::records {

// The state of the growing recording file, on a watch channel (only the latest value counts). After every
// write: the bytes so far, no stop time, not finished. Once at the end, after the file is complete and
// closed: the total size, the stop time and finished.
struct FileProgress {
    std::uint64_t bytes = 0;
    std::optional<UtcTime> stopped_at;
    bool finished = false;

    friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

}  // namespace tandrel::records
