#pragma once

// The recording session's neighbours that live in other subsystems and call back into the recorder:
// the live transcript's start and the speaker watcher. Each is a managed state holding one callable,
// registered by its subsystem's install step; until one is registered the session uses the small default
// below (`transcript_starter_of`, `speaker_watcher_of`).
//
// And the session's own seams for measuring tools and tests (`SessionTaps`): what the pipeline is built
// from and what capture feeds. Unregistered, a session records as the program does.

#include "recorder/kind.hpp"
#include "live_transcript/feed.hpp"
#include "records/capture_sink.hpp"
#include "recorder/media_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "shell/app.hpp"
#include "speakers/hooks.hpp"
#include "speakers/timeline.hpp"
#include "speakers/watcher.hpp"
#include "upload/journal.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::recorder {

// ---- live transcript --------------------------------------------------------------------------------------

// The finishing half of one recording's live transcript. `finish` waits for the lanes to drain and
// reports who spoke when; the session starts it after the stop and does not wait for it. Releasing a
// Transcriber unfinished sends no report.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    virtual runtime::Task<void> finish() = 0;
    // What the speaker watcher reports to (the transcript's shared state).
    virtual std::shared_ptr<speakers::SpeakerHooks> speaker_hooks() = 0;
};

struct StartedTranscript {
    std::shared_ptr<live_transcript::TranscriptFeed> feed;
    std::unique_ptr<Transcriber> transcriber;
};

using MeetingIdReceiver = runtime::WatchReceiver<std::optional<std::string>>;

// Starts a recording's live transcript (its two lane tasks) and makes it the one pages see; never fails.
struct TranscriptStarter {
    std::function<StartedTranscript(const shell::AppHandle& app, const std::string& capture_id,
                                    MeetingIdReceiver meeting_ids,
                                    std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline)>
        start;
};

// The default: the transcript's state is made and shown to pages (when `LiveTranscripts` is registered),
// the feed's lanes lead nowhere (their frames are dropped), and finishing ends at once without a report.
StartedTranscript start_silent_transcript(const shell::AppHandle& app, const std::string& capture_id,
                                          MeetingIdReceiver meeting_ids,
                                          std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline);

// The registered starter, or the default.
TranscriptStarter transcript_starter_of(const shell::AppHandle& app);

// ---- speaker watcher --------------------------------------------------------------------------------------

// The running "meet-speakers" thread; releasing it stops the thread and waits for it.
class SpeakerWatch {
public:
    virtual ~SpeakerWatch() = default;
};

// Starts watching a browser window's Google Meet roster, dating what it reads with the clock (the
// recording's transcript time, so names and lines share one time base); none when the thread cannot start.
struct SpeakerWatcher {
    std::function<std::unique_ptr<SpeakerWatch>(const std::string& bundle_id, std::uint32_t window_id,
                                                std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline,
                                                speakers::RecordingClock clock,
                                                std::shared_ptr<speakers::SpeakerHooks> hooks)>
        watch;
};

// The registered watcher, or the default, which watches nothing (answers none).
SpeakerWatcher speaker_watcher_of(const shell::AppHandle& app);

// ---- the session's seams ----------------------------------------------------------------------------------

struct SessionTaps {
    // What each recording's pipeline is built from (the codecs, the echo canceller, an observer of what
    // goes to the encoder).
    std::function<pipeline::PipelineParts()> pipeline_parts;
    // What capture feeds, given the pipeline: a measuring tool may look at the media on the way in.
    std::function<std::shared_ptr<records::CaptureSink>(std::shared_ptr<records::CaptureSink> pipeline)> sink;
    // Sees each recording's pipeline once it is built (a measuring tool reads its counters).
    std::function<void(const std::shared_ptr<pipeline::MediaPipeline>& pipeline)> pipeline_built;
    // Writes the first journal (a test makes it fail).
    std::function<Result<void>(const std::filesystem::path& path, const upload::journal::Journal& journal)> save_journal;
};

}  // namespace tandrel::recorder
