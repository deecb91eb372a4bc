#pragma once

// The clock the speaker watcher dates its readings with: the recording's transcript time, so that the
// names it reads and the lines they are put on count from the same origin and skip the same pauses.

#include "recorder/media_pipeline.hpp"
#include "speakers/watcher.hpp"

#include <memory>

namespace tandrel::recorder {

inline speakers::RecordingClock speaker_clock(std::shared_ptr<pipeline::MediaPipeline> pipeline) {
    return [pipeline = std::move(pipeline)] { return pipeline->transcript_time(); };
}

}  // namespace tandrel::recorder
