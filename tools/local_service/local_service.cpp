/*
 * Runs an HTTP, HTTPS and WebSocket server on loopback, with three listeners that share one I/O
 * context and one thread. An accepted connection gets its own coroutine, which reads requests in a
 * loop, finds their route, draws a scripted fault, lets ServiceState produce the answer and writes
 * it, whole or spoiled as the fault asks. The counters busy and held tell an outside thread
 * whether work is under way or waiting on purpose, which matters when a virtual clock drives the
 * delays. The constructor binds before it starts the thread; stop() closes the sockets on that
 * thread and joins it, and the destructor then frees what the connections still hold.
 */
#include "local_service/local_service.hpp"
#include "local_service/webapp_page.hpp"

#include "local_service/hearing.hpp"
#include "local_service/realtime.hpp"
#include "local_service/service_state.hpp"
#include "local_service/use_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace tandrel::local_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {
constexpr std::string_view kApiPath = "/api";

// The web application's stand-in page lives beside the API: "/app", anything under it, with any query.
bool is_webapp_page(std::string_view method, std::string_view target) {
    // The query is cut off first, so "/app?x=1" and "/app/list" match while "/apple" does not.
    // Without a "?" or "#" the search gives npos and the whole target stays.
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    return method == "GET" && (path == "/app" || path.starts_with("/app/"));
}
// 64 MiB. A larger body makes the read fail, and the connection then closes without an answer.
constexpr std::size_t kBodyLimit = 64u << 20;
constexpr std::size_t kReadRoom = 64u << 10;

// Whether the request drew a scripted fault of this kind.
bool scripted(const std::optional<Fault>& fault, Fault::Kind kind) { return fault && fault->kind == kind; }

// The head of an answer that a fault writes by hand, `framing` saying how its body is delimited.
std::string hand_written_head(const Outgoing& out, std::string_view framing) {
    // Written by hand because prepare_payload() would set the true Content-Length, and CutAnswer
    // needs a wrong one. The format ends in an empty line, so the body can follow directly.
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(out.status));
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n{}\r\n\r\n", out.status,
                       std::string_view{reason.data(), reason.size()}, out.content_type, framing);
}
}  // namespace

// What a virtual-clock timer may still reach after the service has stopped.
struct Liveness {
    // Guards both fields below. Scheduled callbacks share ownership of this struct, so they can
    // still lock it and read `stopped` when the service itself is gone.
    std::mutex mutex;
    bool stopped = false;
    std::set<runtime::VirtualClock::TimerId> timers;
};

struct LocalService::Impl {
    ServiceOptions options;
    // Built from `options` in the constructor, so `options` must stay declared before it.
    ServiceState state;
    std::set<tcp::socket*> open;  // every accepted connection; touched on the service's thread only
    std::atomic<std::uint64_t> answered_bytes{0};  // every answer byte written, all listeners
    std::atomic<std::size_t> busy{0};  // exchanges being read, served or answered right now
    std::atomic<std::size_t> held{0};  // exchanges read and waiting on purpose (a delay, a hang)
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
    // Destroying the context destroys the coroutines still suspended in it, and their Busy and
    // Tracked members then write to busy, held and open. Those are therefore declared above it, to
    // outlive it. The acceptors, which need a living context, come below it.
    asio::io_context ioc{1};
    std::optional<asio::ssl::context> tls;
    tcp::acceptor api{ioc}, upload{ioc}, worker{ioc};
    std::thread thread;
    bool stopped = false;
    RealtimeHost realtime;

    explicit Impl(ServiceOptions opts)
        : options(std::move(opts)), state(options),
          realtime{state, options.clock, busy, [this](std::chrono::nanoseconds d) { return delay(d); }} {}

    // Counts one exchange as busy while it lives, except while it waits on purpose (a delay, a hang).
    // A waiting exchange is counted as held instead (raised before busy is lowered, and the other way
    // round), so that a reader taking busy and then held never misses it.
    struct Busy {
        std::atomic<std::size_t>& count;
        std::atomic<std::size_t>& held;
        bool on = true;
        Busy(std::atomic<std::size_t>& c, std::atomic<std::size_t>& h) : count(c), held(h) { ++count; }
        ~Busy() {
            // An exchange can end while paused, as a hang does when its client leaves; it then
            // gives back held, since pause() already gave back busy.
            if (on) {
                --count;
            } else {
                --held;
            }
        }
        void pause() {
            // A second pause() or resume() in a row changes nothing, so the counts stay balanced.
            if (!on) return;
            ++held;
            --count;
            on = false;
        }
        void resume() {
            if (on) return;
            ++count;
            --held;
            on = true;
        }
    };

    struct Tracked {
        Impl* impl;
        tcp::socket* socket;
        // Registered for the life of the session's coroutine, so the pointer is removed on every
        // way out of it, an exception included.
        Tracked(Impl* i, tcp::socket* s) : impl(i), socket(s) { impl->open.insert(s); }
        ~Tracked() { impl->open.erase(socket); }
    };

    void bind(tcp::acceptor& acceptor, std::uint16_t port) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
        if (ec || !address.is_loopback()) {
            throw std::runtime_error(fmt::format("the local service listens on loopback only, not {}", options.host));
        }
        tcp::endpoint endpoint{address, port};
        acceptor.open(endpoint.protocol());
        // Lets a new service take a port whose earlier connections are still in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        // The error code is used here so that the message can name the host and port; the calls
        // around it throw the library's own exception.
        acceptor.bind(endpoint, ec);
        if (ec) throw std::runtime_error(fmt::format("could not listen on {}:{}: {}", options.host, port, ec.message()));
        acceptor.listen();
    }

    std::string address_of(const tcp::acceptor& acceptor) const {
        // The port comes from the socket, not from the options, so it is right for port 0 too,
        // where the system picks one. The acceptor must be open: local_endpoint() throws on a
        // closed one.
        return fmt::format("{}://{}:{}", tls ? "https" : "http", options.host, acceptor.local_endpoint().port());
    }

    asio::awaitable<void> delay(std::chrono::nanoseconds duration) {
        auto timer = std::make_shared<asio::steady_timer>(ioc);
        if (auto virtual_clock = std::dynamic_pointer_cast<runtime::VirtualClock>(options.clock)) {
            // Under a virtual clock the timer never runs out by itself; the clock's callback ends
            // the wait by cancelling it.
            timer->expires_at(asio::steady_timer::time_point::max());
            auto live = liveness;
            auto executor = ioc.get_executor();
            // From the moment the timer fires until the waiting work resumes, the service counts as busy: a
            // test that moves virtual time only while the service is quiet then sees the fired work done first.
            auto* busy_count = &busy;
            // The clock holds the timer weakly: a scheduled wake-up the clock outlives the service with must not
            // keep an I/O object of the service's gone context alive.
            std::weak_ptr<asio::steady_timer> weak_timer = timer;
            // The callback captures no `this`, only what may outlive the service or is checked
            // first: busy_count is touched only after `stopped` was found false under the lock,
            // which stop() must take before it goes on.
            auto id = virtual_clock->schedule(virtual_clock->now() + duration, [live, weak_timer, executor, busy_count] {
                std::lock_guard lock(live->mutex);
                if (live->stopped) return;
                ++*busy_count;
                // Posting keeps the cancel from coming before the wait. The service has one
                // thread, and it gets to posted work only after this coroutine has suspended in
                // async_wait, even when the clock fires at once.
                asio::post(executor, [weak_timer] {
                    if (auto alive = weak_timer.lock()) alive->cancel();
                });
            });
            bool stopped_meanwhile = false;
            {
                std::lock_guard lock(live->mutex);
                live->timers.insert(id);
                stopped_meanwhile = live->stopped;
            }
            // A stop between the schedule and the line above did not see this timer.
            if (stopped_meanwhile) virtual_clock->cancel_timer(id);
            co_await timer->async_wait(use_tuple);
            // Takes back the count that the callback raised, so the two must stay paired.
            --busy;
        } else {
            timer->expires_after(duration);
            co_await timer->async_wait(use_tuple);
        }
    }

    template <typename Stream>
    asio::awaitable<void> exchanges(Stream& stream, tcp::socket& socket, Listener listener) {
        // Lives outside the loop because a read may take in the start of the next request, which
        // the next round must find here. The parser is good for one message only and is made anew
        // each time.
        beast::flat_buffer buffer;
        // Beast reads as much as the buffer has room for, at least 512 bytes: room for 64 KiB keeps a part's
        // 8 MiB from arriving in sixteen thousand reads.
        buffer.reserve(kReadRoom);
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(kBodyLimit);
            // A client that closes between two requests ends up here as an error and ends the
            // loop. The exchange counts as busy only from the line below, so an idle kept-alive
            // connection leaves the service quiet.
            auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
            if (ec) co_return;
            Busy busy_now{busy, held};

            Incoming in;
            in.listener = listener;
            const auto& header = parser.get();
            in.method = std::string{header.method_string()};
            std::string target{header.target()};
            for (const auto& field : header) {
                std::string name{field.name_string()};
                // Header names are case-insensitive in HTTP; one spelling lets them be looked up
                // directly. When a name comes twice, the later value replaces the earlier.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                in.headers[name] = std::string{field.value()};
            }
            Route route = Route::Unknown;
            // Stays true on the upload and worker listeners, which have no prefix and classify the
            // target as it came.
            bool under_base = true;
            if (listener == Listener::Api) {
                // The prefix must end at a path boundary: "/api/x" becomes "/x" and "/api?q"
                // becomes "?q", but "/apix" is not under the base and keeps its target.
                under_base = target.rfind(kApiPath, 0) == 0 &&
                             (target.size() == kApiPath.size() || target[kApiPath.size()] == '/' ||
                              target[kApiPath.size()] == '?');
                if (under_base) target.erase(0, kApiPath.size());
            }
            // under_base isn't asked for here, so the realtime path is taken with or without
            // "/api" in front; realtime_url() gives an address without it.
            if (listener == Listener::Api && boost::beast::websocket::is_upgrade(parser.get()) &&
                std::string_view{target}.substr(0, target.find('?')) == kRealtimePath) {
                auto [read_ec, m] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
                if (read_ec) co_return;
                // A realtime connection may stay open for long and would keep the service from
                // ever looking quiet. It counts as held instead, and the realtime code has the
                // busy counter to mark its own work.
                busy_now.pause();
                co_await serve_realtime(stream, parser.release(), realtime);
                co_return;
            }
            in.target = target;
            if (under_base) {
                route = classify(in.method, std::string_view{target}.substr(0, target.find('?')));
            } else if (listener == Listener::Api) {
                // Only the API listener gets here, for targets outside "/api" such as
                // "/desktop/latest.json", the address that update_manifest_url() gives out.
                route = classify_data(in.method, std::string_view{target}.substr(0, target.find('?')));
            }

            // Answered before a fault is drawn and without state.handle or log_line, so loading
            // the page uses up no scripted fault.
            if (listener == Listener::Api && !under_base && is_webapp_page(in.method, target)) {
                auto [read_ec, m] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
                if (read_ec) co_return;
                bool keep_alive = parser.get().keep_alive();
                bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
                res.set(bhttp::field::content_type, "text/html; charset=utf-8");
                res.set(bhttp::field::cache_control, "no-store");
                res.keep_alive(keep_alive);
                res.body() = std::string(webapp_page());
                res.prepare_payload();
                auto [write_ec, w] = co_await bhttp::async_write(stream, res, use_tuple);
                if (write_ec || !keep_alive) co_return;
                continue;
            }

            // Drawn after the header and before the body, because the next two kinds must act
            // while the body is still on its way.
            auto fault = state.take_fault(route);
            if (scripted(fault, Fault::Kind::DropMidBody)) {
                // One more read at most, so in.body holds whatever part has arrived. A request
                // without a body is already complete after its header, and there is nothing to
                // wait for.
                if (!parser.is_done()) co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
                in.body = parser.get().body();
                state.note_unanswered(in, route);
                // Status 0 in the log stands for a request that got no answer.
                state.log_line(in, 0);
                co_return;
            }
            if (scripted(fault, Fault::Kind::AnswerEarly)) {
                // in.body is still empty at this point: the state handles the request from its
                // header alone.
                Outgoing out = state.handle(in, route, Outgoing{fault->status, fault->body, fault->content_type}, true);
                state.log_line(in, out.status);
                bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), 11};
                res.set(bhttp::field::content_type, out.content_type);
                // The unread rest of the body is still on the line and would be taken for the next
                // request, so the connection cannot be used again.
                res.keep_alive(false);
                res.body() = std::move(out.body);
                res.prepare_payload();
                // The close right after resets the connection and drops whatever is still unsent: the answer
                // must leave at once rather than wait behind unacknowledged bytes.
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                co_await bhttp::async_write(stream, res, use_tuple);
                co_return;
            }
            auto [read_ec, m] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
            if (read_ec) co_return;
            in.body = std::move(parser.get().body());
            bool keep_alive = parser.get().keep_alive();

            if (scripted(fault, Fault::Kind::Delay)) {
                // While it waits the exchange is held, not busy, so a test that moves virtual time
                // only when the service is quiet can reach the end of the delay.
                busy_now.pause();
                co_await delay(fault->delay);
                busy_now.resume();
            }
            if (scripted(fault, Fault::Kind::Hang)) {
                busy_now.pause();
                state.note_unanswered(in, route);
                state.log_line(in, 0);
                char sink[512];
                for (;;) {
                    // Reads from the bare socket even under TLS and throws the bytes away; the
                    // read is there to notice the end, when the client closes or close_all() shuts
                    // the socket.
                    auto [hang_ec, k] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
                    if (hang_ec) co_return;
                }
            }
            std::optional<Outgoing> forced;
            if (scripted(fault, Fault::Kind::Answer)) {
                // The forced answer goes through state.handle instead of round it, so the state
                // gets to see this request as well.
                forced = Outgoing{fault->status, fault->body, fault->content_type};
            }
            bool lose = scripted(fault, Fault::Kind::LoseAnswer);
            // For LoseAnswer the state handles the request as usual and the connection then closes
            // without a byte: the work may be done while the client cannot know it.
            Outgoing out = state.handle(in, route, forced, !lose);
            if (lose) {
                state.log_line(in, 0);
                co_return;
            }
            state.log_line(in, out.status);

            if (scripted(fault, Fault::Kind::CutAnswer)) {
                // Promises 16 bytes more than the body has and sends half of it: for 100 bytes the
                // head says 116 and 50 follow. Thanks to the 16, even an empty body is cut short.
                std::string raw = hand_written_head(out, fmt::format("Content-Length: {}", out.body.size() + 16));
                raw += out.body.substr(0, out.body.size() / 2);
                co_await asio::async_write(stream, asio::buffer(raw), use_tuple);
                co_return;
            }

            // An empty body has no middle byte to change. The length stays the same, and the
            // answer then goes out in the normal way below.
            if (fault && fault->kind == Fault::Kind::Tamper && !out.body.empty()) out.body[out.body.size() / 2] ^= 0x01;
            if (fault && fault->kind == Fault::Kind::Trickle) {
                const std::string head = hand_written_head(
                    out, fault->unsized ? std::string("Transfer-Encoding: chunked")
                                        : fmt::format("Content-Length: {}", out.body.size()));
                auto [head_ec, h] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
                answered_bytes += h;
                if (head_ec) co_return;
                // Rounded up, so no more than the asked number of pieces goes out: 10 bytes in 4
                // pieces give 3, 3, 3 and 1, while 5 bytes in 4 give 2, 2 and 1, one fewer. An
                // empty body gives 0, but then the loop doesn't run.
                const std::size_t piece = (out.body.size() + fault->pieces - 1) / fault->pieces;
                for (std::size_t at = 0; at < out.body.size(); at += piece) {
                    // The pause comes before each piece, so the client has the head one gap before
                    // the first byte of the body.
                    busy_now.pause();
                    co_await delay(fault->delay);
                    busy_now.resume();
                    const std::string_view bytes{out.body.data() + at, std::min(piece, out.body.size() - at)};
                    // A chunk's closing CRLF goes out with the next chunk's size, as a parser reads it: at each
                    // pause the client can have taken every byte sent.
                    std::string framed;
                    if (fault->unsized) {
                        // The chunk size is hexadecimal: 26 bytes are announced as "1a". The first
                        // chunk has no earlier one to close and gets no leading CRLF.
                        framed = fmt::format("{}{:x}\r\n{}", at == 0 ? "" : "\r\n", bytes.size(), bytes);
                    }
                    auto [piece_ec, w] = co_await asio::async_write(
                        stream, asio::buffer(fault->unsized ? std::string_view{framed} : bytes), use_tuple);
                    answered_bytes += w;
                    if (piece_ec) co_return;
                }
                if (fault->unsized) {
                    // The zero-sized chunk ends the body. After a real chunk it must first supply
                    // the CRLF that the loop left owing; with an empty body nothing is owed.
                    const std::string_view last = out.body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
                    auto [end_ec, w] = co_await asio::async_write(stream, asio::buffer(last), use_tuple);
                    answered_bytes += w;
                    if (end_ec) co_return;
                }
                // Both framings mark where the body ends, so the connection can carry another
                // request unless the client asked to close it.
                if (!keep_alive) co_return;
                continue;
            }

            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), 11};
            res.set(bhttp::field::content_type, out.content_type);
            res.keep_alive(keep_alive);
            res.body() = std::move(out.body);
            res.prepare_payload();
            auto [write_ec, w] = co_await bhttp::async_write(stream, res, use_tuple);
            // Counted before the error check, so a write that breaks off still adds the bytes that
            // went out, head included.
            answered_bytes += w;
            if (write_ec || !keep_alive) co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket socket, Listener listener) {
        try {
            if (tls) {
                TlsStream stream{std::move(socket), *tls};
                // The socket was moved into the stream, so the stream's own layer is what must be
                // tracked. Declared after the stream, `tracked` goes first and leaves no pointer
                // to a dead socket in `open`.
                Tracked tracked{this, &stream.next_layer()};
                auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
                if (ec) co_return;
                const char* named = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                // A client that sends no server name, as is usual when it connects by IP address,
                // is noted with an empty one.
                state.note_server_name(named ? named : "");
                co_await exchanges(stream, stream.next_layer(), listener);
            } else {
                Tracked tracked{this, &socket};
                co_await exchanges(socket, socket, listener);
            }
        } catch (const std::exception&) {
            // A broken connection ends only itself.
        }
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Listener listener) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            // Any accept error ends this listener's loop, the one caused by close_all() included.
            if (ec) co_return;
            // The session runs on its own, so a connection that hangs doesn't keep the next one
            // from being accepted.
            asio::co_spawn(ioc, session(std::move(socket), listener), asio::detached);
        }
    }

    void close_all() {
        boost::system::error_code ignored;
        api.close(ignored);
        upload.close(ignored);
        worker.close(ignored);
        // Closing a socket runs no completion handler on the spot, so no session can erase itself
        // from `open` during this loop.
        for (auto* socket : open) {
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
    }

    void stop() {
        // Makes a second call harmless, such as the destructor's after an explicit stop(). The
        // flag is a plain bool, so the calls must not overlap, and none may come from the
        // service's thread, which cannot join itself.
        if (stopped) return;
        stopped = true;
        if (auto virtual_clock = std::dynamic_pointer_cast<runtime::VirtualClock>(options.clock)) {
            std::lock_guard lock(liveness->mutex);
            // Set under the lock: a callback has either posted its wake-up already or will see the
            // flag and do nothing. delay() checks the same flag for a timer it registers too late
            // for the loop below.
            liveness->stopped = true;
            for (auto id : liveness->timers) virtual_clock->cancel_timer(id);
        } else {
            std::lock_guard lock(liveness->mutex);
            liveness->stopped = true;
        }
        // Posted because `open` and the sockets belong to the service's thread. Stopping the
        // context in the same step makes run() return; coroutines still suspended are freed later,
        // with the context.
        asio::post(ioc, [this] {
            close_all();
            ioc.stop();
        });
        if (thread.joinable()) thread.join();
    }
};

LocalService::LocalService(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    auto& impl = *impl_;
    if (impl.options.tls) {
        // Must come before set_addresses below, since address_of() picks "https" by whether this
        // context exists.
        impl.tls.emplace(asio::ssl::context::tls_server);
        impl.tls->use_certificate_chain(asio::buffer(impl.options.tls->certificate_chain_pem));
        impl.tls->use_private_key(asio::buffer(impl.options.tls->private_key_pem), asio::ssl::context::pem);
    }
    // Binding happens on the caller's thread, so a taken port or a host that isn't loopback throws
    // from the constructor, before any thread has started.
    impl.bind(impl.api, impl.options.port);
    impl.bind(impl.upload, impl.options.upload_port);
    impl.bind(impl.worker, impl.options.worker_port);
    // Needs the bound sockets, whose real ports go into the addresses.
    impl.state.set_addresses(impl.address_of(impl.api) + std::string{kApiPath}, impl.address_of(impl.upload),
                             impl.address_of(impl.worker));
    // The loops are only queued here and first run on the service's thread. Their pending accepts
    // are also what keeps run() from returning for want of work.
    asio::co_spawn(impl.ioc, impl.accept_loop(impl.api, Listener::Api), asio::detached);
    asio::co_spawn(impl.ioc, impl.accept_loop(impl.upload, Listener::Upload), asio::detached);
    asio::co_spawn(impl.ioc, impl.accept_loop(impl.worker, Listener::Worker), asio::detached);
    impl.thread = std::thread([&impl] {
        // An exception that left the thread's function would end the whole process.
        try {
            impl.ioc.run();
        } catch (const std::exception& e) {
            fmt::print(stderr, "local service: stopped: {}\n", e.what());
        }
    });
}

LocalService::~LocalService() {
    stop();
    // The service's thread ends a connection's recogniser without waiting for its decoder. Connections still
    // open at the stop end (and end theirs) only as the service's state goes, so the wait comes after that.
    impl_.reset();
    join_ending_recognisers();
}

void LocalService::stop() { impl_->stop(); }

std::string LocalService::base_url() const { return impl_->state.base_url(); }
std::string LocalService::upload_base_url() const { return impl_->state.upload_base_url(); }
std::string LocalService::worker_url() const { return impl_->state.worker_url(); }
// The port in use, which differs from the option when that was 0.
std::uint16_t LocalService::port() const { return impl_->api.local_endpoint().port(); }

std::string LocalService::realtime_url() const {
    // Scheme, host and port only: the caller adds the realtime path.
    return fmt::format("{}://{}:{}", impl_->tls ? "wss" : "ws", impl_->options.host, impl_->api.local_endpoint().port());
}
std::string LocalService::add_recording(std::string client_start_id) {
    return impl_->state.add_recording(std::move(client_start_id));
}
void LocalService::script_realtime(RealtimeFault fault, int times) { impl_->state.script_realtime(std::move(fault), times); }
void LocalService::set_scripts(std::vector<ConnectionScript> scripts) { impl_->state.set_scripts(std::move(scripts)); }
void LocalService::set_recogniser(bool on) { impl_->state.set_recogniser(on); }
void LocalService::set_script_where_sound(ConnectionScript script) { impl_->state.set_script_where_sound(std::move(script)); }
std::vector<RealtimeRecord> LocalService::realtime_connections() const { return impl_->state.realtime_connections(); }

// To learn whether the service is quiet, read this before held_exchanges(). An exchange that
// pauses between the two reads then shows up as held instead of slipping through.
std::size_t LocalService::busy_exchanges() const { return impl_->busy.load(); }

std::size_t LocalService::held_exchanges() const { return impl_->held.load(); }

SessionTokens LocalService::create_session() { return impl_->state.create_session(); }
void LocalService::expire_access_token(std::string_view token) { impl_->state.expire_access_token(token); }
void LocalService::expire_access_tokens() { impl_->state.expire_access_tokens(); }
void LocalService::revoke_refresh_token(std::string_view token) { impl_->state.revoke_refresh_token(token); }
bool LocalService::is_valid_access_token(std::string_view token) const {
    return impl_->state.is_valid_access_token(token);
}
void LocalService::complete_sign_in(std::string id, SessionTokens tokens) {
    impl_->state.complete_sign_in(std::move(id), std::move(tokens));
}
void LocalService::set_auto_sign_in(bool on) { impl_->state.set_auto_sign_in(on); }
void LocalService::set_live_audio(bool on) { impl_->state.set_live_audio(on); }
std::uint64_t LocalService::answered_bytes() const { return impl_->answered_bytes.load(); }

std::string LocalService::update_manifest_url() const {
    // Outside "/api" on the API listener, so a request for it is routed by classify_data.
    return impl_->address_of(impl_->api) + "/desktop/latest.json";
}
void LocalService::publish_update_manifest(std::string text) { impl_->state.publish_update_manifest(std::move(text)); }
std::string LocalService::publish_update_archive(const std::string& name, std::string bytes) {
    impl_->state.publish_update_archive(name, std::move(bytes));
    // The name goes into the address as it stands, without escaping, so it should hold only
    // characters that a URL path allows.
    return impl_->address_of(impl_->api) + "/desktop/archives/" + name;
}

void LocalService::script(Route route, Fault fault, int times) { impl_->state.script(route, std::move(fault), times); }
void LocalService::clear_faults() { impl_->state.clear_faults(); }
void LocalService::forget_upload(std::string_view meeting_id, std::string code) {
    impl_->state.forget_upload(meeting_id, std::move(code));
}
std::vector<RequestRecord> LocalService::requests() const { return impl_->state.requests(); }
std::size_t LocalService::count(Route route) const { return impl_->state.count(route); }
std::vector<std::string> LocalService::violations() const { return impl_->state.violations(); }
std::vector<std::string> LocalService::tls_server_names() const { return impl_->state.server_names(); }
std::vector<RecordingRecord> LocalService::recordings() const { return impl_->state.recordings(); }
std::optional<RecordingRecord> LocalService::recording(std::string_view meeting_id) const {
    return impl_->state.recording(meeting_id);
}
std::optional<std::string> LocalService::assembled(std::string_view meeting_id) const {
    return impl_->state.assembled(meeting_id);
}
void LocalService::clear_requests() { impl_->state.clear_requests(); }

}  // namespace tandrel::local_service
