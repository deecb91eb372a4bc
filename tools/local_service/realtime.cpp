/*
 * Serves one realtime websocket connection at a time per call, over a plain or a TLS socket, and
 * can misbehave on purpose when a fault is set. The upgrade's query and token are checked and
 * recorded first, then the connection is refused, left hanging or handed to a session. There a
 * reader checks the client's messages and feeds audio to a hearing, whose answers are queued for a
 * writer that alone sends messages. Reader, writer and hearing meet in the session's outbox, its
 * flags and a timer that is cancelled to wake the writer. Work in progress is counted as busy in
 * the host, so that virtual time does not run past it.
 */
#include "local_service/realtime.hpp"

#include "local_service/hearing.hpp"
#include "local_service/use_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>
#include <utility>

namespace tandrel::local_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;

namespace {

// What a slow line holds between the client and the service, in bytes.
constexpr int kSlowLineBuffer = 32 * 1024;

// Counts one piece of work as busy while it lives.
struct Busy {
    // The counter is held by reference and must outlive this object. Where the busy span ends
    // before its scope does, the code keeps a Busy in an optional and resets it.
    std::atomic<std::size_t>& count;
    explicit Busy(std::atomic<std::size_t>& c) : count(c) { ++count; }
    ~Busy() { --count; }
};

// The query the lanes must send, in this order; the token's value is read from its place.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kQuery{{
    {"model_id", "scribe_v2_realtime"},
    {"token", ""},
    {"audio_format", "pcm_16000"},
    {"commit_strategy", "vad"},
    {"vad_silence_threshold_secs", "1.0"},
    {"include_timestamps", "true"},
}};

// The token, or a description of what is wrong with the query.
std::variant<std::string, std::string> read_query(std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    // Splits at each '&' and then at the first '='. A part without '=' becomes a key with an empty
    // value: "a=1&b" gives ("a", "1") and ("b", ""). The views point into the query and nothing is
    // percent-decoded.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        pairs.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // Checked before the loop below, which indexes both lists by the same position.
    if (pairs.size() != kQuery.size()) {
        // Both alternatives are strings, so the type cannot tell them apart: index 0 is the token,
        // index 1 the complaint.
        return std::variant<std::string, std::string>(std::in_place_index<1>, "the query does not have the six keys");
    }
    std::string token;
    for (std::size_t i = 0; i < kQuery.size(); ++i) {
        if (pairs[i].first != kQuery[i].first) {
            return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                          fmt::format("query key {} is not \"{}\"", i + 1, kQuery[i].first));
        }
        // The token's value is passed on unjudged, even when empty; serve asks the state whether
        // it is accepted.
        if (kQuery[i].first == "token") {
            token = std::string(pairs[i].second);
        } else if (pairs[i].second != kQuery[i].second) {
            return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                          fmt::format("\"{}\" is not \"{}\"", kQuery[i].first, kQuery[i].second));
        }
    }
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(token));
}

// Gives nullopt for text that is not base64, and an empty string for empty text, so callers that
// need bytes must check for both.
std::optional<std::string> base64_decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, which have to be cut off again: "AAE=" decodes
    // to 3 bytes, of which 3 - 1 = 2 are real.
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The index counts from zero and the name from one, so the first connection is "sess_1", in step
// with the numbers in the log and in violations.
std::string session_started_message(std::size_t index) {
    nlohmann::ordered_json message;
    message["message_type"] = "session_started";
    message["session_id"] = fmt::format("sess_{}", index + 1);
    message["config"] = {{"sample_rate", 16000}, {"audio_format", "pcm_16000"}, {"model_id", "scribe_v2_realtime"},
                         {"commit_strategy", "vad"}};
    return message.dump();
}

// One accepted connection, for either kind of stream. It must be owned by a shared_ptr, because
// close_later holds a strong reference to it and the hearing's callbacks a weak one. The stream
// and the host are only referenced and must outlive it.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream& stream, RealtimeHost& host, std::size_t index, std::optional<RealtimeFault> fault)
        : ws_(stream), host_(host), index_(index), fault_(std::move(fault)), wake_(stream.get_executor()) {}

    asio::awaitable<void> run(UpgradeRequest upgrade) {
        {
            // Busy lasts through the handshake and the queuing of the first messages, and ends
            // with this block, before the long-running loops begin.
            Busy busy{host_.busy};
            ws_.set_option(ws::stream_base::decorator([](ws::response_type& response) {
                response.set(bhttp::field::server, "tandrel-local-service");
            }));
            // A message over 1 MiB makes the read fail, which ends the reading loop.
            ws_.read_message_max(1u << 20);
            // Pings do not come out of async_read as messages; this callback is the place where
            // they can be counted.
            ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
                if (kind == ws::frame_type::ping) update([](RealtimeRecord& r) { ++r.pings; });
            });
            auto [ec] = co_await ws_.async_accept(upgrade, use_tuple);
            // After a failed handshake the record stays without an acceptance and without an end
            // time.
            if (ec) co_return;
            update([](RealtimeRecord& r) { r.accepted = true; });
            // The hearing is chosen before reading starts, so the first audio chunk already finds
            // it.
            choose_hearing();
            // Under this fault started_ stays false, so a message the client sends anyway is noted
            // as a violation.
            if (!is(RealtimeFault::Kind::NoSessionStart)) {
                started_ = true;
                update([](RealtimeRecord& r) { r.started = true; });
                // This only queues the message; the writer starts further down and finds it in the
                // outbox.
                send(session_started_message(index_));
            }
            if (is(RealtimeFault::Kind::SendError)) {
                nlohmann::ordered_json error;
                error["message_type"] = fault_->message_type;
                error["error"] = fault_->error;
                send(error.dump());
            }
        }
        auto executor = co_await asio::this_coro::executor;
        if (is(RealtimeFault::Kind::CloseAfter)) {
            asio::co_spawn(executor, close_later(this->shared_from_this(), fault_->after), asio::detached);
        }
        // Both loops use this session directly, so run waits for both to end, not just the first.
        // Each therefore has to bring the other down: the reader through reading_done_, the writer
        // by closing the socket or the websocket.
        auto both = asio::experimental::make_parallel_group(
                        asio::co_spawn(executor, read(), asio::deferred),
                        asio::co_spawn(executor, write(), asio::deferred))
                        .async_wait(asio::experimental::wait_for_all(), use_tuple);
        co_await std::move(both);
        hearing_.reset();
        update([this](RealtimeRecord& r) { r.ended_at = host_.clock->now(); });
    }

private:
    bool is(RealtimeFault::Kind kind) const { return fault_ && fault_->kind == kind; }

    template <typename Change>
    void update(Change change) {
        host_.state.update_realtime(index_, change);
    }

    void choose_hearing() {
        // The session owns the hearing, so a strong reference in the callback would form a cycle
        // and neither would be freed. A message that comes after the session has gone is dropped.
        auto self = this->weak_from_this();
        // A script from take_script comes first, then one from script_where_sound, then the
        // recogniser. If none applies hearing_ stays null, and audio is still checked and counted
        // but gets no answer.
        if (auto script = host_.state.take_script()) {
            hearing_ = scripted_hearing(std::move(*script), [self](std::string message) {
                if (auto session = self.lock()) session->send(std::move(message));
            });
        } else if (auto shared = host_.state.script_where_sound()) {
            hearing_ = scripted_hearing(std::move(*shared), [self](std::string message) {
                if (auto session = self.lock()) session->send(std::move(message));
            }, Audibility::where_sound);
        } else if (host_.state.recogniser()) {
            auto executor = wake_.get_executor();
            hearing_ = recognising_hearing([self, executor](std::string message) {
                // Posting brings the message to the session's executor wherever the callback is
                // called from, since send changes outbox_ and wake_ without a lock.
                asio::post(executor, [self, message = std::move(message)]() mutable {
                    if (auto session = self.lock()) session->send(std::move(message));
                });
            });
        }
    }

    // Records the message when it is queued, not when it is written, so the record may hold
    // messages that a broken connection never carried. Cancelling the timer wakes a sleeping
    // writer; a writer that is busy finds the message when it next looks at the outbox.
    void send(std::string message) {
        if (silent_) return;
        update([&](RealtimeRecord& r) { r.sent.push_back(message); });
        outbox_.push_back(std::move(message));
        wake_.cancel();
    }

    void violation(const std::string& what) {
        host_.state.note_violation(fmt::format("realtime connection {}: {}", index_ + 1, what));
    }

    // Runs detached, so it holds the session by shared_ptr in case the connection ends before the
    // delay is over. It only raises the flag; the writer sends the close frame after what is
    // already queued.
    static asio::awaitable<void> close_later(std::shared_ptr<Session> self, std::chrono::nanoseconds after) {
        co_await self->host_.delay(after);
        // Busy until the close frame has gone, so that nobody moves virtual time past it meanwhile.
        self->closing_busy_.emplace(self->host_.busy);
        self->closing_ = true;
        self->wake_.cancel();
    }

    // Waits until the service stops; the connection stays open meanwhile.
    asio::awaitable<void> idle_forever() {
        asio::steady_timer never(wake_.get_executor(), asio::steady_timer::time_point::max());
        auto waiting = never.async_wait(use_tuple);
        co_await std::move(waiting);
    }

    asio::awaitable<void> read() {
        if (is(RealtimeFault::Kind::StopReading)) {
            // Never reads again: the client's frames pile up in the socket until its writes stall.
            co_await idle_forever();
            co_return;
        }
        beast::flat_buffer buffer;
        std::array<char, 4096> dropped;
        // A slow line: the next read waits until the bytes read so far have had their time. The line holds
        // little: what it cannot take yet waits on the client's side, as over a real slow uplink.
        runtime::Instant readable_at = host_.clock->now();
        // The rate is looked at apart from the fault's kind, so a slow line can be combined with
        // another fault such as GoSilent.
        const bool slow = fault_ && fault_->bytes_per_second > 0;
        if (slow) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws_).set_option(asio::socket_base::receive_buffer_size(kSlowLineBuffer), ignored);
        }
        for (;;) {
            // A slow line that may carry bytes now is busy until they come: virtual time must not run ahead of
            // what the sockets really move, or the line would carry less than its rate.
            std::optional<Busy> carrying;
            if (slow && readable_at <= host_.clock->now()) carrying.emplace(host_.busy);
            std::size_t n = 0;
            if (silent_) {
                // Silent behind a slow line: the line goes on taking the bytes, which nobody reads as messages.
                auto& line = beast::get_lowest_layer(ws_);
                auto [ec, got] = co_await line.async_read_some(asio::buffer(dropped), use_tuple);
                // The bytes have come, so the line stops being busy here. Held any longer, it
                // would still count as busy during the delay below, which waits for that same time
                // to move on.
                carrying.reset();
                if (ec) break;
                n = got;
            } else {
                auto [ec, got] = co_await ws_.async_read(buffer, use_tuple);
                carrying.reset();
                if (ec) {
                    // Set only when the websocket was closed by its own handshake; a connection
                    // that just drops leaves it unset.
                    if (ec == ws::error::closed) update([](RealtimeRecord& r) { r.client_closed = true; });
                    break;
                }
                n = got;
                Busy busy{host_.busy};
                if (!ws_.got_text()) {
                    violation("a binary message");
                } else {
                    take(beast::buffers_to_string(buffer.data()));
                }
            }
            // At 16000 bytes per second, 32000 bytes cost 2 seconds, so a line used up to now may
            // read again at now + 2 s. After 10 idle seconds readable_at is first raised to now -
            // 1 s, and the same bytes then allow the next read at now + 1 s.
            if (slow) {
                // A line that stood idle has no more than a second of credit; time that moves in steps still
                // lets each step carry its share.
                readable_at = std::max(readable_at, host_.clock->now() - std::chrono::seconds(1)) +
                              std::chrono::nanoseconds(n * 1'000'000'000ull / fault_->bytes_per_second);
                const auto left = readable_at - host_.clock->now();
                if (left > runtime::Duration::zero()) co_await host_.delay(left);
            }
            // async_read appends to the buffer, so without this the next message would be joined
            // to the one just taken.
            buffer.consume(buffer.size());
            // Without a rate to keep up, a silent session stops reading altogether. reading_done_
            // stays false, so the writer does not take this for the end of the connection.
            if (silent_ && !slow) {
                co_await idle_forever();
                co_return;
            }
        }
        // Set before the wake-up, so that the writer sees it, sends what is still queued and ends.
        reading_done_ = true;
        wake_.cancel();
    }

    asio::awaitable<void> write() {
        for (;;) {
            // The outbox is emptied before any flag is looked at, so messages queued before a
            // close, the end of reading or silence still go out. Nothing suspends between the last
            // look at the flags and the wait below, so a wake-up on this executor cannot fall in
            // between.
            while (!outbox_.empty()) {
                Busy busy{host_.busy};
                // Moved into a local that lives in the coroutine until the write is done, as
                // async_write only refers to the bytes.
                std::string message = std::move(outbox_.front());
                outbox_.pop_front();
                ws_.text(true);
                auto [ec, n] = co_await ws_.async_write(asio::buffer(message), use_tuple);
                if (ec) {
                    // Closing the socket makes the reader's pending read fail; otherwise run would
                    // go on waiting for the reader.
                    shut();
                    co_return;
                }
            }
            if (closing_) {
                const ws::close_reason normal(ws::close_code::normal);
                auto closing = ws_.async_close(normal, use_tuple);
                co_await std::move(closing);
                // Released only after the close has finished, whether it succeeded or not.
                closing_busy_.reset();
                co_return;
            }
            if (reading_done_) co_return;
            if (silent_) {
                co_await idle_forever();
                co_return;
            }
            // A new timer has already expired and its wait would end at once. With the farthest
            // possible expiry, only a cancel ends it.
            wake_.expires_at(asio::steady_timer::time_point::max());
            auto waiting = wake_.async_wait(use_tuple);
            co_await std::move(waiting);
        }
    }

    void shut() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    // One message from the lane: an audio chunk or a commit, exactly as the protocol has them.
    void take(const std::string& text) {
        // Parsing does not throw here: broken JSON gives a discarded value, which is not an object
        // and so fails the shape check.
        auto message = nlohmann::ordered_json::parse(text, nullptr, false);
        static const std::array<std::string_view, 4> keys{"audio_base_64", "commit", "message_type", "sample_rate"};
        // The shape is settled first because the lookups by key below rely on an object that has
        // all four keys. The ordered type keeps the keys as they came, so their order can be
        // compared too.
        bool shaped = message.is_object() && message.size() == keys.size();
        if (shaped) {
            std::size_t i = 0;
            for (auto it = message.begin(); it != message.end(); ++it, ++i) shaped = shaped && it.key() == keys[i];
        }
        // Writing the parsed message out again must give the same text, which refuses added spaces
        // and other spellings of the same JSON, such as {"commit": true} with its space.
        if (!shaped || !message["audio_base_64"].is_string() || !message["commit"].is_boolean() ||
            message["message_type"] != "input_audio_chunk" || message["sample_rate"] != 16000 ||
            message.dump() != text) {
            violation("a message that is not a compact input_audio_chunk with its four keys in order");
            return;
        }
        // Noted only; the message is still handled like any other.
        if (!started_) violation("a message before \"session_started\"");
        const auto& audio = message["audio_base_64"].get_ref<const std::string&>();
        // A commit ends here whether or not it wrongly carries audio, and that audio is not
        // decoded. Under IgnoreCommit it is counted but the hearing is not told.
        if (message["commit"] == true) {
            if (!audio.empty()) violation("a commit that carries audio");
            update([](RealtimeRecord& r) { ++r.commits; });
            if (hearing_ && !is(RealtimeFault::Kind::IgnoreCommit)) hearing_->commit();
            return;
        }
        auto bytes = base64_decode(audio);
        // Requires at least one whole sample, which the read of samples.front() below depends on.
        if (!bytes || bytes->empty() || bytes->size() % 2 != 0) {
            violation("an audio chunk that is not base64 of whole 16-bit samples");
            return;
        }
        // Samples are little-endian: bytes 0x34 0x12 give 0x1234, or 4660, and 0xFF 0xFF give -1.
        // Going through uint8_t keeps a byte of 0x80 or more from spreading its sign into the high
        // half.
        std::vector<std::int16_t> samples(bytes->size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto lo = static_cast<std::uint8_t>((*bytes)[2 * i]);
            const auto hi = static_cast<std::uint8_t>((*bytes)[2 * i + 1]);
            samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        }
        std::size_t heard = 0;
        // The count is copied out in the same change that raises it, for the GoSilent comparison
        // below. With audio_messages at 3, the third valid chunk is still heard and silence
        // follows it.
        update([&](RealtimeRecord& r) {
            heard = ++r.audio_messages;
            r.audio_bytes += bytes->size();
            r.newest_first_sample = samples.front();
        });
        if (hearing_) hearing_->audio(samples);
        // What the audio made the service say still goes out; nothing after it.
        if (is(RealtimeFault::Kind::GoSilent) && heard >= fault_->audio_messages) silent_ = true;
    }

    ws::stream<Stream&> ws_;
    RealtimeHost& host_;
    // Position of this connection's record in the host's state, from zero; texts show it plus one.
    std::size_t index_;
    std::optional<RealtimeFault> fault_;
    asio::steady_timer wake_;  // cancelled to wake the writer
    std::deque<std::string> outbox_;
    // Null when no script or recogniser applies, and again once both loops have ended.
    std::unique_ptr<Hearing> hearing_;
    bool started_ = false;
    bool closing_ = false;
    // Filled by close_later and emptied by the writer after the close. If the writer ends another
    // way, it is released with the session.
    std::optional<Busy> closing_busy_;
    bool reading_done_ = false;
    // Once set it stays set: send then drops its messages, and the reader either discards raw
    // bytes at the slow line's rate or idles.
    bool silent_ = false;
};

// Answers the upgrade with a plain HTTP response in place of the handshake. The result of the
// write is ignored, since the caller ends the connection's handling either way.
template <typename Stream>
asio::awaitable<void> answer_refusal(Stream& stream, bhttp::status status) {
    bhttp::response<bhttp::string_body> refusal{status, 11};
    refusal.set(bhttp::field::content_type, "application/json");
    refusal.keep_alive(false);
    refusal.body() = R"({"detail":"refused"})";
    refusal.prepare_payload();
    auto answering = bhttp::async_write(stream, refusal, use_tuple);
    co_await std::move(answering);
}

template <typename Stream>
asio::awaitable<void> serve(Stream& stream, UpgradeRequest upgrade, RealtimeHost& host) {
    std::string target{upgrade.target()};
    auto question = target.find('?');
    RealtimeRecord record;
    record.at = host.clock->now();
    record.query = question == std::string::npos ? std::string() : target.substr(question + 1);
    auto fault = host.state.take_realtime_fault();
    auto read = read_query(record.query);
    if (read.index() == 1) host.state.note_violation(fmt::format("realtime connection: {}", std::get<1>(read)));
    // The token is used only when the whole query is well formed; a faulty query is noted as a
    // violation instead.
    if (read.index() == 0) {
        record.token = std::get<0>(read);
        record.token_accepted = host.state.use_realtime_token(record.token);
    }
    // The record is added before any decision below, so refused and hanging connections are also
    // recorded and take up a number.
    const std::size_t index = host.state.add_realtime(record);
    if (!host.state.quiet()) std::cerr << fmt::format("local service (realtime): connection {}\n", index + 1);

    // The token is judged before the Refuse and Hang faults, so a bad token gets 401 even when one
    // of them was set for this connection.
    if (!record.token_accepted) {
        Busy busy{host.busy};
        co_await answer_refusal(stream, bhttp::status::unauthorized);
        co_return;
    }
    if (fault && fault->kind == RealtimeFault::Kind::Refuse) {
        Busy busy{host.busy};
        co_await answer_refusal(stream, bhttp::status::service_unavailable);
        co_return;
    }
    if (fault && fault->kind == RealtimeFault::Kind::Hang) {
        // Leaves the upgrade unanswered and throws away what arrives, until the client closes or
        // the read fails. No Busy is held, so virtual time can move on and a client's timeout can
        // pass.
        char sink[512];
        for (;;) {
            auto [ec, n] = co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(sink), use_tuple);
            if (ec) co_return;
        }
    }
    // This shared_ptr lives in the coroutine until run returns, which keeps the session alive for
    // the two loops that use it directly.
    auto session = std::make_shared<Session<Stream>>(stream, host, index, fault);
    co_await session->run(std::move(upgrade));
}

}  // namespace

// Awaits here rather than handing the inner coroutine on. The stream and the host are taken by
// reference, so the caller must keep both alive until this one finishes.
asio::awaitable<void> serve_realtime(asio::ip::tcp::socket& stream, UpgradeRequest upgrade, RealtimeHost& host) {
    co_await serve(stream, std::move(upgrade), host);
}

asio::awaitable<void> serve_realtime(asio::ssl::stream<asio::ip::tcp::socket>& stream, UpgradeRequest upgrade,
                                     RealtimeHost& host) {
    co_await serve(stream, std::move(upgrade), host);
}

}  // namespace tandrel::local_service
