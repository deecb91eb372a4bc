/*
 * Serves scripted HTTP answers on a loopback port from one background thread and records what
 * arrives. Callers queue steps, and each request whose header has been read takes the next one,
 * whichever connection it came on. The queue, the seen requests and the counts are shared with the
 * calling threads under a mutex, while the set of open sockets belongs to the service thread and
 * is reached from outside by posting to it. Each connection runs as its own coroutine until a
 * step, an error or the peer ends it.
 */
#include "raw_server.hpp"

#include "runtime/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tandrel::http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kSendBuffer = 64 << 10;

// Compares names without regard to case and returns the first match; a header that is absent and
// one with an empty value both give an empty string.
std::string SeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return v;
        }
    }
    return {};
}

// What to do with one request. The raw text is used by the two answering kinds and stays empty for
// the others.
struct Step {
    enum class Kind { Answer, AnswerEarly, Hang, Close } kind = Kind::Answer;
    std::string raw;
};

struct RawServer::Impl {
    mutable std::mutex mutex;
    std::deque<Step> steps;
    std::vector<SeenRequest> seen;
    std::size_t accepted = 0;
    std::vector<std::size_t> sent;
    std::set<tcp::socket*> open;  // service thread only
    asio::io_context ioc{1};
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    Step next_step() {
        std::lock_guard lock(mutex);
        // An empty queue is no error: the request gets a complete keep-alive answer, so tests
        // queue only what differs from it.
        if (steps.empty()) return Step{Step::Kind::Answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
        Step s = std::move(steps.front());
        steps.pop_front();
        return s;
    }

    // Handles the requests of one connection in order. The stream carries HTTP, with or without
    // TLS, and the socket is the TCP socket beneath it; without TLS both are the same object.
    template <typename Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& socket) {
        // Outlives the single request, because a read may take in bytes of the next one, which the
        // following round must find here.
        boost::beast::flat_buffer buffer;
        for (;;) {
            // A parser holds one message, so every request needs a new one. The body limit is
            // lifted because the tests send bodies of many megabytes.
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(boost::none);
            auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
            if (hec) co_return;
            Step step = next_step();
            // For an early answer the body stays unread, so the client is still writing when the
            // answer and the close reach it, and the recorded body may be incomplete.
            if (step.kind != Step::Kind::AnswerEarly) {
                auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
                if (ec) co_return;
            }
            auto& request = parser.get();
            SeenRequest r;
            r.method = std::string{request.method_string()};
            r.target = std::string{request.target()};
            for (const auto& f : request) r.headers.emplace_back(std::string{f.name_string()}, std::string{f.value()});
            r.body = request.body();
            {
                // Recorded before any answer goes out, so a client that has its answer can count
                // on finding its request in the list.
                std::lock_guard lock(mutex);
                seen.push_back(std::move(r));
            }
            if (step.kind == Step::Kind::Close) co_return;
            if (step.kind == Step::Kind::Hang) {
                // Reads and discards until the peer closes or the socket is shut down; without a
                // pending read the coroutine would not notice either.
                char sink[256];
                for (;;) {
                    auto [e, k] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
                    if (e) co_return;
                }
            }
            if (step.kind == Step::Kind::AnswerEarly) {
                // The close right after resets the connection and drops whatever is still unsent: the answer
                // must leave at once rather than wait behind unacknowledged bytes (the TLS session tickets).
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
            }
            auto [we, w] = co_await asio::async_write(stream, asio::buffer(step.raw), use_tuple);
            {
                // Noted even when the write failed, since the bytes that got out before the
                // failure are what shows how early a client stopped reading.
                std::lock_guard lock(mutex);
                sent.push_back(w);
            }
            if (we || step.kind == Step::Kind::AnswerEarly) co_return;
            // Searches the scripted text for exactly this spelling, so an answer meant to end the
            // connection has to write the header this way.
            if (step.raw.find("Connection: close") != std::string::npos) co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        // A small send buffer keeps what an answer got out close to what the client has read of it.
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
        if (tls) {
            asio::ssl::stream<tcp::socket> stream{std::move(socket), *tls};
            // Registered before the handshake, so that a connection stuck in it can still be
            // closed. The pointer is that of the stream's own socket, as the one passed in has
            // been moved from, and it must leave the set before the stream is destroyed.
            open.insert(&stream.next_layer());
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
            if (!ec) co_await serve(stream, stream.next_layer());
            open.erase(&stream.next_layer());
        } else {
            open.insert(&socket);
            co_await serve(socket, socket);
            open.erase(&socket);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            // Each connection gets its own coroutine, so one that hangs does not keep others from
            // being accepted.
            asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
        }
    }
};

RawServer::RawServer(std::optional<local_service::TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(tls->certificate_chain_pem));
        impl_->tls->use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), 0};
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // The socket listens and the accept loop is queued before the thread starts: clients can
    // connect as soon as the constructor returns, and run does not return at once for lack of
    // work.
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

RawServer::~RawServer() {
    // Closing is posted because the acceptor and the open sockets are in use on the service
    // thread. The join then waits for that handler and the end of run, after which the members can
    // be destroyed.
    asio::post(impl_->ioc, [this] {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        for (auto* s : impl_->open) s->close(ignored);
        impl_->ioc.stop();
    });
    impl_->thread.join();
}

std::uint16_t RawServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RawServer::url(std::string_view path, std::string_view host) const {
    return fmt::format("{}://{}:{}{}", impl_->tls ? "https" : "http", host, port(), path);
}

void RawServer::answer(std::string raw) {
    std::lock_guard lock(impl_->mutex);
    impl_->steps.push_back(Step{Step::Kind::Answer, std::move(raw)});
}

// The extra headers are placed straight before the blank line, so each of them must bring its own
// line end, as in "X-A: 1\r\n"; an empty string adds nothing.
void RawServer::answer_status(int status, std::string body, std::string extra_headers) {
    answer(fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra_headers, body));
}

void RawServer::answer_early(std::string raw) {
    std::lock_guard lock(impl_->mutex);
    impl_->steps.push_back(Step{Step::Kind::AnswerEarly, std::move(raw)});
}

void RawServer::hang() {
    std::lock_guard lock(impl_->mutex);
    impl_->steps.push_back(Step{Step::Kind::Hang, {}});
}

// The request is still read in full and recorded; only the answer is left out.
void RawServer::close_without_answer() {
    std::lock_guard lock(impl_->mutex);
    impl_->steps.push_back(Step{Step::Kind::Close, {}});
}

std::vector<SeenRequest> RawServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t RawServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::vector<std::size_t> RawServer::sent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sent;
}

// Counts all requests since the server was made, so a later wait must include the earlier ones.
bool RawServer::wait_for_requests(std::size_t count) const {
    return runtime::wait_until([&] { return requests().size() >= count; });
}

void RawServer::drop_connections() {
    std::promise<void> done;
    asio::post(impl_->ioc, [&] {
        boost::system::error_code ignored;
        // A shutdown rather than a close: the pending read ends with an error, and the session
        // then takes its own socket out of the set.
        for (auto* s : impl_->open) s->shutdown(tcp::socket::shutdown_both, ignored);
        done.set_value();
    });
    // The handler uses locals by reference, so this wait keeps them alive, and on return every
    // connection open at that time has been shut down.
    done.get_future().wait();
}

}  // namespace tandrel::http::testing
