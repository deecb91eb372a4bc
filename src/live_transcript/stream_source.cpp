#include "live_transcript/stream_source.hpp"

#include "diagnostics/diagnostics.hpp"

#include "live_transcript/scribe.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace tandrel::live_transcript::session {

namespace asio = boost::asio;

namespace {

runtime::Instant now() { return runtime::current_clock()->now(); }

// A service with nothing to say (nobody speaks) sends nothing: after this long without a frame from it the lane
// pings, and a connection that then stays silent for the connect limit counts as broken. Writes alone cannot
// tell: a link that died without a word takes them into the socket's buffer until it is full.
constexpr runtime::Duration kQuietBeforePing = std::chrono::seconds(5);

// A lane that is ending looks at no silence: its last frames each have the write limit, and its wait for the
// last line the close wait.
constexpr runtime::Instant kNoQuietCheck = runtime::Instant::max();

// Moves every queued item into the backlog; false once the lane's channel has closed.
bool take_queued(runtime::Receiver<FeedItem>& items, Backlog& backlog) {
    while (auto item = items.try_recv()) backlog.take(std::move(*item));
    return !items.is_closed();
}

// Applies every message that has come from the service, whatever the session answers (the lane is ending);
// false once the connection has ended (close frame, read error, end of stream).
bool apply_arrived(runtime::Receiver<websocket::Incoming>& incoming, Session& session) {
    while (auto message = incoming.try_recv()) {
        if (!message->text) return false;
        session.handle(scribe::parse(*message->text));
    }
    return !incoming.is_closed();
}

asio::awaitable<void> ask_for_token(std::shared_ptr<TokenSource> tokens, runtime::Sender<TokenResult> answer) {
    try {
        auto token = co_await tokens->token();
        answer.send(std::move(token));
    } catch (const std::exception&) {
        // Abandoned because the lane ended; a real failure is worth another try.
        answer.send(TokenResult{TokenError{true}});
    }
}

enum class Ending { Reconnect, GiveUp, Finished };

struct SessionEnd {
    Ending ending = Ending::Reconnect;
    // When the service started the session, if it did: a session counts as healthy from there, so a service
    // that never starts one cannot keep the back-off at its first delay.
    std::optional<runtime::Instant> started_at;
};

// One lane task's state: the back-off delay and the backlog survive its connections.
class LaneTask {
public:
    LaneTask(SessionConfig config, runtime::Receiver<FeedItem> items, std::shared_ptr<TokenSource> tokens,
             std::shared_ptr<shared::Shared> shared, lines::Speaker speaker,
             std::shared_ptr<websocket::Connector> connector, std::shared_ptr<StreamingLanes> lanes)
        : config_(std::move(config)), items_(std::move(items)), tokens_(std::move(tokens)),
          shared_(std::move(shared)), speaker_(speaker), connector_(std::move(connector)),
          lanes_(lanes ? std::move(lanes) : std::make_shared<StreamingLanes>(shared_)),
          delay_(config_.first_retry_delay), backlog_(config_.backlog_limit_ms) {}

    asio::awaitable<void> run() {
        for (;;) {
            if (backlog_.empty()) {
                auto first = co_await items_.recv();
                if (!first) co_return;
                backlog_.take(std::move(*first));
            }

            auto asking = fetch_token();
            auto token = co_await std::move(asking);
            if (!token) co_return;
            if (const auto* error = std::get_if<TokenError>(&*token)) {
                if (!error->retryable) {
                    co_await give_up(*shared_, items_);
                    co_return;
                }
                auto pausing = pause_and_back_off();
                if (!co_await std::move(pausing)) co_return;
                continue;
            }

            auto connecting = connect(std::get<std::string>(*token));
            auto connection = co_await std::move(connecting);
            if (!connection) {
                auto pausing = pause_and_back_off();
                if (!co_await std::move(pausing)) co_return;
                continue;
            }

            auto running = run_session(**connection);
            const SessionEnd end = co_await std::move(running);
            (*connection)->abandon();
            connection = fail("closed");
            if (end.started_at) {
                if (end.ending == Ending::Reconnect) {
                    lanes_->broken();
                } else {
                    lanes_->finished();
                }
            }
            if (end.ending == Ending::Finished) co_return;
            if (end.ending == Ending::GiveUp) {
                co_await give_up(*shared_, items_);
                co_return;
            }
            const bool healthy = end.started_at && now() - *end.started_at >= config_.healthy_session;
            if (healthy) {
                delay_ = config_.first_retry_delay;
            } else {
                auto pausing = pause_and_back_off();
                if (!co_await std::move(pausing)) co_return;
            }
        }
    }

private:
    // The token, racing the lane's channel; none when the channel closed first (the request is abandoned).
    asio::awaitable<std::optional<TokenResult>> fetch_token() {
        auto [sender, answer] = runtime::unbounded_channel<TokenResult>();
        auto executor = co_await asio::this_coro::executor;
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto slot = signal->slot();
        auto done = [signal](std::exception_ptr) {};
        asio::co_spawn(executor, ask_for_token(tokens_, std::move(sender)), asio::bind_cancellation_slot(slot, done));
        for (;;) {
            auto answered = answer.ready();
            auto item_arrived = items_.ready();
            auto race = runtime::select(std::move(answered), std::move(item_arrived));
            co_await std::move(race);
            if (!take_queued(items_, backlog_)) {
                signal->emit(asio::cancellation_type::terminal);
                co_return std::nullopt;
            }
            if (auto token = answer.try_recv()) co_return std::move(*token);
            if (answer.is_closed()) co_return TokenResult{TokenError{true}};
        }
    }

    asio::awaitable<Result<std::shared_ptr<websocket::Connection>>> connect(const std::string& token) {
        auto address = scribe::session_url(config_.service_url, token);
        if (!address) {
            report_connect_failure(address.error());
            co_return std::move(address).error();
        }
        auto opening = connector_->open(std::move(*address), config_.connect_timeout);
        auto opened = co_await std::move(opening);
        if (!opened) report_connect_failure(opened.error());
        co_return opened;
    }

    void report_connect_failure(const Error& error) const {
        diagnostics::write("live transcript ({}): could not connect: {}", lines::debug_name(speaker_),
                   error.message);
    }

    asio::awaitable<SessionEnd> run_session(websocket::Connection& connection) {
        const runtime::Instant start_deadline = now() + config_.connect_timeout;
        Session session(shared_, speaker_);
        SessionEnd end;
        auto& incoming = connection.incoming();
        // When the unanswered ping went, if one is out.
        std::optional<runtime::Instant> pinged_at;
        // When to look at the service's silence next: a ping after a quiet spell, its answer within the connect
        // limit. A lane that is behind looks as punctually as one that keeps up, between two frames.
        const auto quiet_check = [&] {
            return pinged_at ? *pinged_at + config_.connect_timeout : connection.heard_at() + kQuietBeforePing;
        };
        for (;;) {
            const bool started = end.started_at.has_value();
            if (!started) {
                auto message = incoming.ready();
                auto timer = runtime::sleep_until(start_deadline);
                auto race = runtime::select(std::move(message), std::move(timer));
                co_await std::move(race);
            } else if (backlog_.empty()) {  // else the link is behind: the sending goes on at once
                auto message = incoming.ready();
                auto item = items_.ready();
                auto timer = runtime::sleep_until(quiet_check());
                auto race = runtime::select(std::move(message), std::move(item), std::move(timer));
                co_await std::move(race);
            }

            while (auto message = incoming.try_recv()) {
                if (!message->text) co_return end;  // close frame, read error or end of stream
                switch (session.handle(scribe::parse(*message->text))) {
                    case Handled::Started: {
                        if (!end.started_at) {
                            end.started_at = now();
                            lanes_->started();
                        }
                        auto sending = send_backlog(connection, backlog_, session, config_.connect_timeout, items_,
                                                    quiet_check());
                        if (!co_await std::move(sending)) co_return end;
                        break;
                    }
                    case Handled::Continue: break;
                    case Handled::Reconnect: co_return end;
                    case Handled::GiveUp: end.ending = Ending::GiveUp; co_return end;
                }
            }
            if (incoming.is_closed()) co_return end;

            if (!end.started_at) {
                if (now() >= start_deadline) co_return end;
                continue;
            }
            if (pinged_at && connection.heard_at() >= *pinged_at) pinged_at.reset();
            if (pinged_at && now() >= *pinged_at + config_.connect_timeout) {
                diagnostics::write("live transcript ({}): the service stopped answering",
                                   lines::debug_name(speaker_));
                co_return end;
            }
            if (!pinged_at && now() >= connection.heard_at() + kQuietBeforePing) {
                auto pinging = connection.ping(config_.connect_timeout);
                if (!co_await std::move(pinging)) co_return end;
                pinged_at = now();
            }
            if (items_.queued() != 0 || !backlog_.empty()) {
                auto sending = send_backlog(connection, backlog_, session, config_.connect_timeout, items_,
                                            quiet_check());
                if (!co_await std::move(sending)) co_return end;
            }
            if (items_.is_closed()) {
                auto finishing = finish(connection, session);
                co_await std::move(finishing);
                end.ending = Ending::Finished;
                co_return end;
            }
        }
    }

    // The lane's channel closed while streaming: the rest of the backlog and a commit go, then a short wait for
    // the open line, then the close. On a slow link the last backlog takes long to go: what the service says
    // meanwhile is applied as it comes (the sending stops between two frames for it), and all that came is
    // applied before the lane looks for an open line to wait for.
    asio::awaitable<void> finish(websocket::Connection& connection, Session& session) {
        take_queued(items_, backlog_);
        backlog_.take(FeedItem::commit());
        auto& incoming = connection.incoming();
        Result<void> sent;
        bool reading = true;
        while (sent && reading && !backlog_.empty()) {
            auto sending = send_backlog(connection, backlog_, session, config_.connect_timeout, items_,
                                        kNoQuietCheck);
            sent = co_await std::move(sending);
            reading = apply_arrived(incoming, session);
        }
        if (sent && reading) {
            const runtime::Instant deadline = now() + config_.close_wait;
            while (reading && shared_->has_open(speaker_) && now() < deadline) {
                auto message = incoming.ready();
                auto timer = runtime::sleep_until(deadline);
                auto race = runtime::select(std::move(message), std::move(timer));
                co_await std::move(race);
                reading = apply_arrived(incoming, session);
            }
        }
        auto closing = connection.close(config_.close_wait);
        co_await std::move(closing);
    }

    asio::awaitable<bool> pause_and_back_off() {
        auto pausing = pause(delay_, items_, backlog_);
        const bool passed = co_await std::move(pausing);
        delay_ = std::min(delay_ * 2, config_.max_retry_delay);
        co_return passed;
    }

    SessionConfig config_;
    runtime::Receiver<FeedItem> items_;
    std::shared_ptr<TokenSource> tokens_;
    std::shared_ptr<shared::Shared> shared_;
    lines::Speaker speaker_;
    std::shared_ptr<websocket::Connector> connector_;
    std::shared_ptr<StreamingLanes> lanes_;
    runtime::Duration delay_;
    Backlog backlog_;
};

}  // namespace

asio::awaitable<void> stream_source(SessionConfig config, runtime::Receiver<FeedItem> items,
                                    std::shared_ptr<TokenSource> tokens, std::shared_ptr<shared::Shared> shared,
                                    lines::Speaker speaker, std::shared_ptr<websocket::Connector> connector,
                                    std::shared_ptr<StreamingLanes> lanes) {
    LaneTask lane(std::move(config), std::move(items), std::move(tokens), std::move(shared), speaker,
                  std::move(connector), std::move(lanes));
    co_await lane.run();
}

asio::awaitable<Result<void>> send_backlog(websocket::Connection& connection, Backlog& backlog, Session& session,
                                           runtime::Duration write_limit, runtime::Receiver<FeedItem>& items,
                                           std::optional<runtime::Instant> quiet_check) {
    const runtime::Instant heard_before = connection.heard_at();
    for (;;) {
        if (quiet_check && (connection.incoming().queued() != 0 || connection.heard_at() != heard_before ||
                            now() >= *quiet_check)) {
            break;
        }
        // What came in during the last write joins the backlog first, so a link slower than the audio drops
        // the oldest audio at the backlog's limit instead of piling it up in the channel.
        take_queued(items, backlog);
        auto item = backlog.pop();
        if (!item) break;
        const pcm::PcmFrame* frame = item->frame();
        std::string message = frame ? scribe::audio_message(frame->bytes) : scribe::commit_message();
        auto sending = connection.send_text(std::move(message), write_limit);
        auto sent = co_await std::move(sending);
        if (!sent) co_return sent;
        if (frame) session.record_sent(*frame);
    }
    co_return Result<void>{};
}

asio::awaitable<bool> pause(runtime::Duration delay, runtime::Receiver<FeedItem>& items, Backlog& backlog) {
    const runtime::Instant deadline = now() + delay;
    for (;;) {
        auto item = items.ready();
        auto timer = runtime::sleep_until(deadline);
        auto race = runtime::select(std::move(item), std::move(timer));
        const auto winner = co_await std::move(race);
        if (!take_queued(items, backlog)) co_return false;
        if (winner.index() == 1) co_return true;
    }
}

asio::awaitable<void> give_up(shared::Shared& shared, runtime::Receiver<FeedItem>& items) {
    shared.set_status(shared::TranscriptStatus::Unavailable);
    while (auto item = co_await items.recv()) {
    }
}

}  // namespace tandrel::live_transcript::session
