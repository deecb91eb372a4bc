#pragma once

// One recording's live transcript as the rest of the program sees it: the line store, the connection status
// and the state of speaker names behind one lock, the far side's lines named from the speaker timeline, and
// every change published at once as an update for the main window.
//
// Lock order: this object's lock first, then the timeline's (taken inside by `name_for`), never the reverse.
// The publisher is called after the lock is released, in the order the changes were made: each change's
// update is queued under the lock, and one caller at a time sends what is queued, oldest first, so a page
// never sees an older copy of a line after a newer one.

#include "live_transcript/lines.hpp"
#include "speakers/hooks.hpp"
#include "speakers/names_state.hpp"
#include "speakers/timeline.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::live_transcript::shared {

enum class TranscriptStatus : std::uint8_t {
    Connecting = 0,   // no lane has a running service session yet
    Live = 1,         // a lane's service session has started
    Unavailable = 2,  // a lane gave up; nothing replaces this status
};

constexpr std::string_view json_name(TranscriptStatus status) {
    switch (status) {
        case TranscriptStatus::Connecting: return "connecting";
        case TranscriptStatus::Live: return "live";
        case TranscriptStatus::Unavailable: return "unavailable";
    }
    return "connecting";
}

// The payload of "desktop-transcript": the current status and names state, and one change's lines.
struct TranscriptUpdate {
    std::string capture_id;
    TranscriptStatus status = TranscriptStatus::Connecting;
    speakers::NamesState names = speakers::NamesState::Off;
    std::vector<lines::Line> lines;
    std::vector<lines::LineId> removed;

    friend bool operator==(const TranscriptUpdate&, const TranscriptUpdate&) = default;
};

// The whole current transcript, for a page that loads or reloads.
struct TranscriptSnapshot {
    std::string capture_id;
    TranscriptStatus status = TranscriptStatus::Connecting;
    speakers::NamesState names = speakers::NamesState::Off;
    std::vector<lines::Line> lines;  // visible lines by start, then id

    friend bool operator==(const TranscriptSnapshot&, const TranscriptSnapshot&) = default;
};

// "captureId", "status", "names", "lines", "removed", in this order.
nlohmann::ordered_json to_json(const TranscriptUpdate& update);
// "captureId", "status", "names", "lines", in this order.
nlohmann::ordered_json to_json(const TranscriptSnapshot& snapshot);

using Publisher = std::function<void(TranscriptUpdate)>;

class Shared final : public speakers::SpeakerHooks {
public:
    Shared(std::string capture_id, std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline,
           Publisher publisher);

    // Live when a lane's service session starts, Unavailable when a lane gives up (which is final).
    void set_status(TranscriptStatus status);
    // An empty text removes the speaker's open line.
    void partial(lines::Speaker speaker, std::string_view text, std::int64_t start_ms, std::int64_t end_ms);
    // The id of the line that now holds the text, for later re-timing; absent for an empty text.
    std::optional<lines::LineId> commit(lines::Speaker speaker, std::string_view text, std::int64_t start_ms,
                                        std::int64_t end_ms);
    // Word timings replace a committed line's estimated span.
    void retime(lines::LineId id, std::int64_t start_ms, std::int64_t end_ms);
    bool has_open(lines::Speaker speaker) const;

    TranscriptSnapshot snapshot() const;
    std::vector<lines::SpeechSpan> self_speech() const;
    std::vector<lines::ParticipantSpeech> participant_speech() const;

    void set_names(speakers::NamesState names);
    // Renames the far side's recent lines after the current speaker changed at `now` (timeline clock, ms).
    void refresh_names(std::int64_t now);

    // speakers::SpeakerHooks
    void source(speakers::NamesState names) override { set_names(names); }
    void moved(std::uint64_t now) override;

    const std::string& capture_id() const { return capture_id_; }

private:
    struct State {
        lines::Transcript transcript;
        TranscriptStatus status = TranscriptStatus::Connecting;
        speakers::NamesState names = speakers::NamesState::Off;
        // Updates made but not yet sent, oldest first, and whether a caller is sending them.
        std::deque<TranscriptUpdate> unsent;
        bool sending = false;
    };

    void name_lines(State& state, lines::Changes& changes) const;
    TranscriptUpdate update(const State& state, lines::Changes changes) const;
    // Queues the update of the change just made (the lock is held), then sends what is queued unless
    // another caller already does; returns with the lock released.
    void publish(std::unique_lock<std::mutex> lock, TranscriptUpdate update);
    void send(TranscriptUpdate update) const;

    const std::string capture_id_;
    const std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline_;
    const Publisher publisher_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace tandrel::live_transcript::shared
