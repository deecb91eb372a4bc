/*
 * Derives the transcript's status from a count of streaming lanes.
 */
#include "live_transcript/streaming_lanes.hpp"

namespace tandrel::live_transcript::session {

void StreamingLanes::started() {
    std::lock_guard lock(mutex_);
    ++streaming_;
    shared_->set_status(shared::TranscriptStatus::Live);
}

void StreamingLanes::broken() {
    std::lock_guard lock(mutex_);
    if (streaming_ > 0) --streaming_;
    // When one of two streaming lanes breaks, the count goes from 2 to 1 and the status stays
    // live.
    if (streaming_ == 0) shared_->set_status(shared::TranscriptStatus::Connecting);
}

void StreamingLanes::finished() {
    std::lock_guard lock(mutex_);
    if (streaming_ > 0) --streaming_;
}

}  // namespace tandrel::live_transcript::session
