/*
 * Picks what a recording session works with: the transcript starter and speaker watcher registered
 * in the app, or defaults that do very little. Both lookups return an object whose callable is
 * never empty, so the session can call it without a test. The default transcript still creates its
 * shared state, though no audio reaches it.
 */
#include "recorder/collaborators.hpp"

#include "live_transcript/bridge.hpp"
#include "live_transcript/shared.hpp"

#include <utility>

namespace tandrel::recorder {

namespace {

// Finishes at once: no lane task was started, so there is nothing to drain and nothing to report.
class SilentTranscriber final : public Transcriber {
public:
    explicit SilentTranscriber(std::shared_ptr<live_transcript::shared::Shared> shared) : shared_(std::move(shared)) {}
    runtime::Task<void> finish() override { co_return; }
    // The shared state serves as the hooks, so the speaker watcher has somewhere to report even
    // without transcription.
    std::shared_ptr<speakers::SpeakerHooks> speaker_hooks() override { return shared_; }

private:
    std::shared_ptr<live_transcript::shared::Shared> shared_;
};

}  // namespace

StartedTranscript start_silent_transcript(const shell::AppHandle& app, const std::string& capture_id,
                                          MeetingIdReceiver, std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline) {
    auto shared = live_transcript::bridge::new_shared(capture_id, std::move(timeline), app);
    // Without LiveTranscripts the state is simply not shown to pages; the rest goes on as usual.
    if (auto transcripts = app.try_state<live_transcript::bridge::LiveTranscripts>()) transcripts->open(shared);
    // The lanes' receiving ends go at once, so the lanes drop their frames instead of queueing them.
    auto me = runtime::unbounded_channel<live_transcript::session::FeedItem>();
    auto them = runtime::unbounded_channel<live_transcript::session::FeedItem>();
    // Only the sending halves move into the feed; the receiving halves stay in the two local pairs
    // and are destroyed on return.
    auto feed = std::make_shared<live_transcript::TranscriptFeed>(std::move(me.first), std::move(them.first));
    return StartedTranscript{std::move(feed), std::make_unique<SilentTranscriber>(std::move(shared))};
}

TranscriptStarter transcript_starter_of(const shell::AppHandle& app) {
    // A registered starter with an empty callable counts as unregistered, since calling it would
    // throw.
    if (auto registered = app.try_state<TranscriptStarter>(); registered && registered->start) return *registered;
    return TranscriptStarter{start_silent_transcript};
}

SpeakerWatcher speaker_watcher_of(const shell::AppHandle& app) {
    if (auto registered = app.try_state<SpeakerWatcher>(); registered && registered->watch) return *registered;
    return SpeakerWatcher{[](const std::string&, std::uint32_t, std::shared_ptr<speakers::timeline::SpeakerTimeline>,
                             speakers::RecordingClock, std::shared_ptr<speakers::SpeakerHooks>) -> std::unique_ptr<SpeakerWatch> {
        // Null is also what a registered watcher answers when its thread cannot start, so callers
        // have to accept it in either case.
        return nullptr;
    }};
}

}  // namespace tandrel::recorder
