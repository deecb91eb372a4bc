/*
 * Connects the recorder to the live transcript and the meeting-page watcher through the recorder's
 * own interfaces. Registration puts two functions under the app's management; each one, when
 * called, starts the real thing and wraps it in a small class that owns it. The recorder thus
 * holds interface pointers and needs no knowledge of the types behind them.
 */
#include "lib/collaborators.hpp"

#include "live_transcript/start.hpp"
#include "recorder/collaborators.hpp"
#include "speakers/watcher.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace tandrel::lib {

namespace {

// Owns a running transcript until finish() takes it. The hooks are held apart from it, so
// speaker_hooks() still answers afterwards.
class LiveTranscriber final : public recorder::Transcriber {
public:
    // transcriber_ is declared before hooks_ and so is filled when the hooks are read from it;
    // swapping the two fields would read an unset optional.
    explicit LiveTranscriber(live_transcript::Transcriber transcriber)
        : transcriber_(std::move(transcriber)), hooks_(transcriber_->shared) {}

    runtime::Task<void> finish() override {
        // The finishing task takes the transcript's parts with it; a second call finds nothing to finish.
        if (!transcriber_) co_return;
        live_transcript::Transcriber finishing = std::move(*transcriber_);
        // Moving out of an optional leaves it engaged. This reset, made before the co_await, is
        // what lets a second call return at once, even while the first is still finishing.
        transcriber_.reset();
        co_await std::move(finishing).finish();
    }
    std::shared_ptr<speakers::SpeakerHooks> speaker_hooks() override { return hooks_; }

private:
    std::optional<live_transcript::Transcriber> transcriber_;
    std::shared_ptr<speakers::SpeakerHooks> hooks_;
};

class MeetWatch final : public recorder::SpeakerWatch {
public:
    explicit MeetWatch(speakers::SpeakerWatch watch) : watch_(std::move(watch)) {}

private:
    // Held for its lifetime alone: destroying the wrapper destroys the watch.
    speakers::SpeakerWatch watch_;
};

recorder::StartedTranscript start_live_transcript(const shell::AppHandle& app, const std::string& capture_id,
                                                  recorder::MeetingIdReceiver meeting_ids,
                                                  std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline) {
    auto started = live_transcript::start(app, capture_id, std::move(meeting_ids), std::move(timeline));
    return recorder::StartedTranscript{std::move(started.feed),
                                       std::make_unique<LiveTranscriber>(std::move(started.transcriber))};
}

std::unique_ptr<recorder::SpeakerWatch> watch_speakers(const std::string& bundle_id, std::uint32_t window_id,
                                                       std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline,
                                                       speakers::RecordingClock clock,
                                                       std::shared_ptr<speakers::SpeakerHooks> hooks) {
    auto watch = speakers::watch_meet(bundle_id, window_id, std::move(timeline), std::move(clock), std::move(hooks));
    // No watch becomes a null pointer, which the caller must expect.
    if (!watch) return nullptr;
    return std::make_unique<MeetWatch>(std::move(*watch));
}

}  // namespace

void register_recording_collaborators(const shell::AppHandle& app) {
    (void)app.manage(std::make_shared<recorder::TranscriptStarter>(recorder::TranscriptStarter{start_live_transcript}));
    (void)app.manage(std::make_shared<recorder::SpeakerWatcher>(recorder::SpeakerWatcher{watch_speakers}));
}

}  // namespace tandrel::lib
