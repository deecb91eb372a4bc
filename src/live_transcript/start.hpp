#pragma once

// The entry of the live transcript, called once per recording by the recording session before it builds the
// media pipeline: it makes the recording's transcript the current one, starts the two lane tasks ("me", the
// microphone, then "them", the call's or the system's audio) and answers the feed that the pipeline pushes
// audio into and the Transcriber that the session finishes after the stop. It does no input or output and
// never waits.
//
//   auto [tx, rx] = runtime::watch<std::optional<std::string>>(std::nullopt);
//   auto [feed, transcriber] = live_transcript::start(app, capture_id, rx, timeline);
//   ... pipeline pushes into feed; tx.send(meeting_id) once the service created the recording ...
//   app.runtime().spawn_detached(std::move(transcriber).finish());
//
// Uses the managed ApiClient and LiveTranscripts, and the managed SpeechService when one is registered (the
// build's speech-to-text address otherwise).

#include "live_transcript/feed.hpp"
#include "live_transcript/speech_service.hpp"
#include "live_transcript/token_source.hpp"
#include "live_transcript/transcriber.hpp"
#include "runtime/watch.hpp"
#include "shell/app.hpp"
#include "speakers/timeline.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tandrel::live_transcript {

struct Started {
    std::shared_ptr<TranscriptFeed> feed;
    Transcriber transcriber;
};

// Spawns the "me" lane's task, then the "them" lane's, on `runtime`; their join handles in that order.
std::array<runtime::JoinHandle<void>, 2> spawn_lane_tasks(runtime::Runtime& runtime, const SpeechService& service,
                                                          runtime::Receiver<session::FeedItem> me,
                                                          runtime::Receiver<session::FeedItem> them,
                                                          const std::shared_ptr<session::TokenSource>& tokens,
                                                          const std::shared_ptr<shared::Shared>& shared);

Started start(const shell::AppHandle& app, std::string capture_id,
              runtime::WatchReceiver<std::optional<std::string>> meeting_id,
              std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline);

}  // namespace tandrel::live_transcript
