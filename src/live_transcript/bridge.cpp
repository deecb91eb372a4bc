/*
 * Holds the current transcript behind a mutex and turns it into JSON for the shell, both as a
 * whole on request and as single updates pushed through the publisher. new_shared only builds a
 * transcript that is wired to the main window; requests see it once it has been passed to open.
 */
#include "live_transcript/bridge.hpp"

#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <utility>

namespace tandrel::live_transcript::bridge {

void LiveTranscripts::open(std::shared_ptr<shared::Shared> transcript) {
    // Declared outside the inner block so that it outlives the lock guard; only the pointer swap
    // happens under the mutex.
    std::shared_ptr<shared::Shared> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, std::move(transcript));
    }
    // The previous transcript may be the last reference's holder: let it go outside the lock.
}

std::optional<shared::TranscriptSnapshot> LiveTranscripts::snapshot() const {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    // Runs with mutex_ held, and that mutex is not recursive, so the transcript's own snapshot
    // must not call back into this class.
    return current_->snapshot();
}

shared::Publisher publisher(shell::AppHandle app) {
    return [app = std::move(app)](shared::TranscriptUpdate update) {
        auto sent = app.emit_to(kMainWindow, kTranscriptEvent, shared::to_json(update));
        if (!sent) diagnostics::write("could not send the live transcript: {}", sent.error());
    };
}

std::shared_ptr<shared::Shared> new_shared(std::string capture_id,
                                           std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline,
                                           const shell::AppHandle& app) {
    return std::make_shared<shared::Shared>(std::move(capture_id), std::move(timeline), publisher(app));
}

nlohmann::ordered_json desktop_live_transcript(const LiveTranscripts& transcripts) {
    auto snapshot = transcripts.snapshot();
    if (!snapshot) return nullptr;
    return shared::to_json(*snapshot);
}

nlohmann::ordered_json desktop_live_transcript(const shell::AppHandle& app) {
    return desktop_live_transcript(app.state<LiveTranscripts>());
}

}  // namespace tandrel::live_transcript::bridge
