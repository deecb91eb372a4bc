/*
 * Wires up one recording's transcript: each lane gets its own channel, whose sending end goes into
 * the feed and whose receiving end goes to that lane's task. Both tasks share the token source,
 * the transcript state, the connector and one count of streaming lanes. A lane's task runs until
 * its channel closes, so the feed's senders decide how long the lanes live.
 */
#include "live_transcript/start.hpp"

#include "live_transcript/api.hpp"
#include "live_transcript/bridge.hpp"
#include "live_transcript/session_config.hpp"
#include "live_transcript/speech_service.hpp"
#include "live_transcript/stream_source.hpp"
#include "live_transcript/streaming_lanes.hpp"

#include <utility>

namespace tandrel::live_transcript {

namespace {

struct LaneChannels {
    runtime::Sender<session::FeedItem> sender;
    runtime::Receiver<session::FeedItem> receiver;
};

// Unbounded, so a push has no full queue to wait for: while a lane is connecting its frames gather
// here, and the backlog's limit applies once the lane takes them over.
LaneChannels lane_channel() {
    auto [sender, receiver] = runtime::unbounded_channel<session::FeedItem>();
    return LaneChannels{std::move(sender), std::move(receiver)};
}

}  // namespace

std::array<runtime::JoinHandle<void>, 2> spawn_lane_tasks(runtime::Runtime& runtime, const SpeechService& service,
                                                          runtime::Receiver<session::FeedItem> me,
                                                          runtime::Receiver<session::FeedItem> them,
                                                          const std::shared_ptr<session::TokenSource>& tokens,
                                                          const std::shared_ptr<shared::Shared>& shared) {
    const auto config = session::standard_config(service.address);
    // One count for both lanes: with a count each, a break in one would show "connecting" while
    // the other still streams.
    auto lanes = std::make_shared<session::StreamingLanes>(shared);
    auto first = runtime.spawn(session::stream_source(config, std::move(me), tokens, shared, lines::Speaker::Me,
                                                      service.connector, lanes));
    auto second = runtime.spawn(session::stream_source(config, std::move(them), tokens, shared,
                                                       lines::Speaker::Them, service.connector, lanes));
    return {std::move(first), std::move(second)};
}

Started start(const shell::AppHandle& app, std::string capture_id,
              runtime::WatchReceiver<std::optional<std::string>> meeting_id,
              std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline) {
    auto api = app.shared_state<auth::api::ApiClient>();
    auto shared = bridge::new_shared(std::move(capture_id), std::move(timeline), app);
    // Opened before the lanes are spawned, so their first status change already lands in the
    // current transcript.
    app.state<bridge::LiveTranscripts>().open(shared);
    // The meeting id is not moved here, because the Transcriber takes it below.
    std::shared_ptr<session::TokenSource> tokens = std::make_shared<api::MeetingTokens>(api, meeting_id);

    auto me = lane_channel();
    auto them = lane_channel();
    const auto registered = app.try_state<SpeechService>();
    const SpeechService service = registered ? *registered : built_speech_service();
    auto handles = spawn_lane_tasks(app.runtime(), service, std::move(me.receiver), std::move(them.receiver), tokens,
                                    shared);

    Started started{std::make_shared<TranscriptFeed>(std::move(me.sender), std::move(them.sender)),
                    Transcriber{std::move(handles), shared, std::move(meeting_id), std::move(api)}};
    return started;
}

}  // namespace tandrel::live_transcript
