#pragma once

// The long-running task of one transcript lane: it takes the lane's frames, fetches a single-use token,
// connects to the speech-to-text service, streams once the service has started the session, turns the
// service's events into transcript changes, and survives the network: what cannot be sent waits in a bounded
// backlog (a link slower than the audio drops the oldest there), broken sessions are reopened with a doubling
// back-off (1, 2, 4, 8, 10, 10 ... s), a connection that falls silent (not even a ping is answered) counts as
// broken, and errors nothing can cure make the lane give up. When the lane's channel closes it sends the rest
// of its backlog and a commit (applying what the service says meanwhile), waits a little for the last text and
// sends a close frame without waiting for its answer.
//
// Runs on one task of the asynchronous runtime; every wait in it races only waits that take nothing (a
// channel's ready(), a timer), so no frame or message is lost to a race.

#include "live_transcript/backlog.hpp"
#include "live_transcript/feed_item.hpp"
#include "live_transcript/session_config.hpp"
#include "live_transcript/session_events.hpp"
#include "live_transcript/shared.hpp"
#include "live_transcript/speaker.hpp"
#include "live_transcript/streaming_lanes.hpp"
#include "live_transcript/token_source.hpp"
#include "live_transcript/websocket.hpp"
#include "runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace tandrel::live_transcript::session {

// The lane task; returns when the lane is done. `lanes` is shared by the recording's lanes (a lane alone
// counts by itself without one).
boost::asio::awaitable<void> stream_source(SessionConfig config, runtime::Receiver<FeedItem> items,
                                           std::shared_ptr<TokenSource> tokens, std::shared_ptr<shared::Shared> shared,
                                           lines::Speaker speaker, std::shared_ptr<websocket::Connector> connector,
                                           std::shared_ptr<StreamingLanes> lanes = nullptr);

// Sends the backlog front to back, noting each audio frame in the session; before each frame the items
// waiting in the lane's channel are taken into the backlog (which keeps only its limit of the newest audio).
// The first send error is returned (the item that failed is lost). With `quiet_check` (when the lane next
// looks at how long the service has been quiet, to ping it or to leave it), it returns between two frames as
// soon as the service has been heard from (a message, a pong) or that time has come: on a link slower than
// the audio the backlog never empties, and the service's lines and errors would wait for ever, and so would
// the look at its silence that notices a service gone without a word.
boost::asio::awaitable<Result<void>> send_backlog(websocket::Connection& connection, Backlog& backlog,
                                                  Session& session, runtime::Duration write_limit,
                                                  runtime::Receiver<FeedItem>& items,
                                                  std::optional<runtime::Instant> quiet_check = std::nullopt);

// Sleeps for `delay` while moving every arriving item into the backlog: true when the delay passed, false when
// the lane's channel closed first.
boost::asio::awaitable<bool> pause(runtime::Duration delay, runtime::Receiver<FeedItem>& items, Backlog& backlog);

// The transcript becomes unavailable; the lane's items are received and dropped until its channel closes.
boost::asio::awaitable<void> give_up(shared::Shared& shared, runtime::Receiver<FeedItem>& items);

}  // namespace tandrel::live_transcript::session
