#pragma once

// Where the live transcript meets the shell: the managed state that remembers the most recently started
// transcript for pages that load or reload, and the publisher that sends each change to the main window.

#include "live_transcript/shared.hpp"
#include "shell/app.hpp"
#include "speakers/timeline.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tandrel::live_transcript::bridge {

// The event every transcript change is sent as, to the main window only.
inline constexpr const char* kTranscriptEvent = "desktop-transcript";
inline constexpr const char* kMainWindow = "main";

class LiveTranscripts {
public:
    // Makes `transcript` the current one, releasing the previous recording's.
    void open(std::shared_ptr<shared::Shared> transcript);
    // None until a recording has started a transcript in this run; afterwards the latest one, also once its
    // recording has ended.
    std::optional<shared::TranscriptSnapshot> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<shared::Shared> current_;
};

// Sends each update as "desktop-transcript" to the main window; a failure is a diagnostic, never an error.
shared::Publisher publisher(shell::AppHandle app);

// A recording's transcript publishing to the application's main window.
std::shared_ptr<shared::Shared> new_shared(std::string capture_id,
                                           std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline,
                                           const shell::AppHandle& app);

// The answer of `desktop_live_transcript`: the current snapshot, or null before any recording.
nlohmann::ordered_json desktop_live_transcript(const LiveTranscripts& transcripts);
nlohmann::ordered_json desktop_live_transcript(const shell::AppHandle& app);

}  // namespace tandrel::live_transcript::bridge
