#include "http/client.hpp"

#include "http/watchdog.hpp"
#include "runtime/select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <variant>

namespace tandrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Origin {
    bool tls = false;
    std::string host;          // as written in the address, IPv6 without brackets
    std::uint16_t port = 0;
    bool is_ip = false;
    std::string host_header;   // "host" or "host:port"; brackets for IPv6

    std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

struct Target {
    Origin origin;
    std::string path;  // path and query, never empty
};

Result<Target> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return fail("invalid address {}: {}", url, parsed.error().message());
    const auto& u = *parsed;
    Target t;
    std::string scheme{u.scheme()};
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "https") {
        t.origin.tls = true;
    } else if (scheme != "http") {
        return fail("unsupported address scheme {}", scheme);
    }
    if (!u.has_authority() || u.encoded_host().empty()) return fail("address without host: {}", url);
    t.origin.host = std::string{u.encoded_host_address()};
    t.origin.is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
    if (u.has_port()) {
        if (u.port().empty() || u.port_number() == 0) return fail("invalid port in {}", url);
        t.origin.port = u.port_number();
    } else {
        t.origin.port = t.origin.tls ? 443 : 80;
    }
    std::string host_text{u.encoded_host_and_port()};
    t.origin.host_header = host_text;
    t.path = std::string{u.encoded_path()};
    if (t.path.empty()) t.path = "/";
    if (u.has_query()) t.path += "?" + std::string{u.encoded_query()};
    return t;
}

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bhttp::verb verb_of(Method m) {
    switch (m) {
        case Method::Get: return bhttp::verb::get;
        case Method::Head: return bhttp::verb::head;
        case Method::Post: return bhttp::verb::post;
        case Method::Put: return bhttp::verb::put;
        case Method::Patch: return bhttp::verb::patch;
        case Method::Delete: return bhttp::verb::delete_;
    }
    return bhttp::verb::get;
}

using TlsStream = asio::ssl::stream<tcp::socket>;

// Bounds on an answer's framing, the bytes that are not its body: the head, the chunk lines with their
// extensions and the trailer. The body limit counts the body alone, so without these a peer could send
// endless framing around a small body.
// The longest head of one answer (the status line and the header fields).
constexpr std::uint32_t kHeaderLimit = 8192;
// The most the connection's buffer holds: a chunk line or a trailer is held whole until its end has come,
// so a longer one is refused. Past the header limit, so that a long head still fails as such.
constexpr std::size_t kLongestPiece = 2 * std::size_t{kHeaderLimit};
// Framing allowed beyond the body's own size, over the whole answer (interim answers included): a few heads
// and a trailer. Beyond it the framing may grow only as fast as the body, which the body limit bounds, so an
// answer of tiny chunks is refused long before the peer has sent many times its body; honest chunks of a few
// bytes and more never come near.
constexpr std::uint64_t kFramingAllowance = 4 * std::uint64_t{kHeaderLimit};

}  // namespace

// One keep-alive connection: plain or TLS, with the bytes read past the last answer.
struct Connection {
    std::string key;
    asio::execution_context* context = nullptr;
    std::variant<std::unique_ptr<tcp::socket>, std::unique_ptr<TlsStream>> stream;
    beast::flat_buffer buffer{kLongestPiece};

    tcp::socket& socket() {
        if (auto* plain = std::get_if<std::unique_ptr<tcp::socket>>(&stream)) return **plain;
        return std::get<std::unique_ptr<TlsStream>>(stream)->next_layer();
    }

    void close() {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    // An idle connection is usable only while the peer has neither closed it nor sent anything.
    bool still_open() {
        auto& s = socket();
        if (!s.is_open() || buffer.size() != 0) return false;
        char probe;
        ssize_t n = ::recv(s.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

// The idle connections of one client. A connection belongs to the context it was made on: it is handed only to
// a task of that context, and it goes when that context shuts down (its socket cannot outlive the context's
// services, while the client may well outlive the runtime).
struct IdlePool {
    std::mutex mutex;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> connections;

    std::unique_ptr<Connection> take(const std::string& key, asio::execution_context* context) {
        std::lock_guard lock(mutex);
        auto it = connections.find(key);
        if (it == connections.end()) return nullptr;
        auto& idle = it->second;
        while (!idle.empty()) {
            auto conn = std::move(idle.back());
            idle.pop_back();
            if (conn->context == context && conn->still_open()) return conn;
            conn->close();
        }
        return nullptr;
    }

    void give_back(std::unique_ptr<Connection> conn, std::size_t most_per_origin) {
        std::lock_guard lock(mutex);
        auto& idle = connections[conn->key];
        if (idle.size() >= most_per_origin) {
            conn->close();
            return;
        }
        idle.push_back(std::move(conn));
    }

    void drop(const asio::execution_context* context) {
        std::lock_guard lock(mutex);
        for (auto& [key, idle] : connections) {
            std::erase_if(idle, [&](const std::unique_ptr<Connection>& conn) {
                if (conn->context != context) return false;
                conn->close();
                return true;
            });
        }
    }

    void close_all() {
        std::lock_guard lock(mutex);
        for (auto& [key, idle] : connections) {
            for (auto& conn : idle) conn->close();
        }
        connections.clear();
    }

    std::size_t size() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [key, idle] : connections) n += idle.size();
        return n;
    }
};

namespace {

// Lives in each context a connection was parked from; when the context shuts down, every pool still alive
// drops that context's connections while the sockets' services are still there.
class ContextPools : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ContextPools(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<IdlePool>& pool) {
        std::lock_guard lock(mutex_);
        std::erase_if(pools_, [](const std::weak_ptr<IdlePool>& known) { return known.expired(); });
        for (const auto& known : pools_) {
            if (known.lock() == pool) return;
        }
        pools_.push_back(pool);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<IdlePool>> pools;
        {
            std::lock_guard lock(mutex_);
            pools.swap(pools_);
        }
        for (const auto& known : pools) {
            if (auto pool = known.lock()) pool->drop(&context());
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<IdlePool>> pools_;
};

}  // namespace

struct Client::Impl {
    ClientOptions options;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> written{0};
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::shared_ptr<IdlePool> idle = std::make_shared<IdlePool>();

    std::unique_ptr<Connection> take(const std::string& key, asio::execution_context* context) {
        return idle->take(key, context);
    }

    void give_back(std::unique_ptr<Connection> conn) {
        asio::use_service<ContextPools>(*conn->context).add(idle);
        idle->give_back(std::move(conn), options.max_idle_per_origin);
    }

    asio::awaitable<Result<Response>> exchange(const Request& request, const Target& target, Watchdog& watchdog);

    template <typename Stream>
    asio::awaitable<Result<Response>> talk(Stream& stream, Connection& conn, const Request& request,
                                           const Target& target, Watchdog& watchdog, bool& reusable);
    template <typename Stream>
    asio::awaitable<Result<Response>> read_answer(Stream& stream, Connection& conn, const Request& request,
                                                  const Target& target, Watchdog& watchdog, bool& reusable);
};

namespace {

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

// The verification failure behind a failed handshake says more than "certificate verify failed".
std::string handshake_error(TlsStream& stream, const boost::system::error_code& ec) {
    long result = SSL_get_verify_result(stream.native_handle());
    if (result != X509_V_OK) {
        return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(result));
    }
    return ec.message();
}

}  // namespace

template <typename Stream>
asio::awaitable<Result<Response>> Client::Impl::talk(Stream& stream, Connection& conn, const Request& request,
                                                     const Target& target, Watchdog& watchdog, bool& reusable) {
    const Origin& origin = target.origin;
    bhttp::request<bhttp::span_body<const char>> req{verb_of(request.method), target.path, 11};
    req.set(bhttp::field::host, origin.host_header);
    req.set(bhttp::field::user_agent, options.user_agent);
    for (const Header& h : request.headers) req.set(h.name, h.value);
    if (request.body) {
        req.body() = boost::span<const char>{request.body->data(), request.body->size()};
    }
    req.prepare_payload();
    if (!request.body && (request.method == Method::Post || request.method == Method::Put ||
                          request.method == Method::Patch)) {
        req.content_length(0);
    }

    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    bhttp::serializer<true, bhttp::span_body<const char>> serializer{req};
    while (!serializer.is_done()) {
        co_await bhttp::async_write_some(stream, serializer, token);
        if (ec) {
            if (auto why = watchdog.expired()) co_return fail("request to {} {}", origin.host_header, *why);
            // A server may answer before it has read the whole request (a refused token, a body too large)
            // and close the connection, which breaks the rest of the write. That answer is the request's:
            // read it if it came, and report the failed write only when it did not.
            // A cancelled exchange reads nothing more.
            const auto write_error = ec;
            if (write_error != asio::error::operation_aborted) {
                auto early = co_await read_answer(stream, conn, request, target, watchdog, reusable);
                reusable = false;
                if (early) co_return early;
                if (auto why = watchdog.expired()) co_return fail("request to {} {}", origin.host_header, *why);
            }
            co_return fail("could not send the request to {}: {}", origin.host_header, error_text(write_error));
        }
        watchdog.touch();
    }
    written.fetch_add(1);
    auto answer = co_await read_answer(stream, conn, request, target, watchdog, reusable);
    co_return answer;
}

template <typename Stream>
asio::awaitable<Result<Response>> Client::Impl::read_answer(Stream& stream, Connection& conn, const Request& request,
                                                            const Target& target, Watchdog& watchdog,
                                                            bool& reusable) {
    const Origin& origin = target.origin;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    // Interim answers (100 Continue, 103 Early Hints) come before the final one on the same connection and
    // carry no body; only the final answer is the request's. 101 would switch protocols, which no request
    // here asks for: it is final (and unexpected).
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    const std::size_t body_limit = request.body_limit.value_or(options.max_body_bytes);
    std::uint64_t parsed = 0;  // bytes of every answer read for this request so far
    for (;;) {
        parser.emplace();
        // Beast refuses a longer Content-Length with the header, before any of the body is held, and counts
        // chunked and close-delimited bodies as they arrive.
        parser->body_limit(body_limit);
        parser->header_limit(kHeaderLimit);
        if (request.method == Method::Head) parser->skip(true);
        while (!parser->is_done()) {
            auto got = co_await bhttp::async_read_some(stream, conn.buffer, *parser, token);
            received.fetch_add(got, std::memory_order_relaxed);
            parsed += got;
            if (ec) {
                if (auto why = watchdog.expired()) co_return fail("request to {} {}", origin.host_header, *why);
                if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                    ec == asio::error::eof) {
                    co_return fail("could not read the answer from {}: the connection closed before the answer "
                                   "was complete",
                                   origin.host_header);
                }
                if (ec == bhttp::error::body_limit) {
                    co_return fail("could not read the answer from {}: the answer is longer than {} bytes",
                                   origin.host_header, body_limit);
                }
                // The buffer is full and still holds no whole chunk line or trailer.
                if (ec == bhttp::error::buffer_overflow) {
                    co_return fail("could not read the answer from {}: a chunk line or trailer of the answer is "
                                   "longer than {} bytes",
                                   origin.host_header, kLongestPiece);
                }
                co_return fail("could not read the answer from {}: {}", origin.host_header, error_text(ec));
            }
            // Each read parses at most one piece of framing, so the framing never gets far past its bound.
            const std::uint64_t body = parser->get().body().size();
            if (parsed - body > kFramingAllowance + body) {
                co_return fail("could not read the answer from {}: the answer holds {} bytes of framing for {} "
                               "bytes of body",
                               origin.host_header, parsed - body, body);
            }
            watchdog.touch();
        }
        const unsigned status = parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
    }

    auto& message = parser->get();
    Response response;
    response.status = static_cast<std::uint16_t>(message.result_int());
    response.reason = std::string{message.reason()};
    for (const auto& field : message) {
        response.headers.push_back(Header{std::string{field.name_string()}, std::string{field.value()}});
    }
    response.body = std::move(message.body());
    reusable = message.keep_alive() && !parser->need_eof();
    co_return response;
}

asio::awaitable<Result<Response>> Client::Impl::exchange(const Request& request, const Target& target,
                                                         Watchdog& watchdog) {
    auto executor = co_await asio::this_coro::executor;
    auto* context = &asio::query(executor, asio::execution::context);
    const Origin& origin = target.origin;

    std::unique_ptr<Connection> conn = take(origin.key(), context);
    // Whichever way the exchange leaves, the connection and the resolver the abort action names go with it.
    struct Disarm {
        Watchdog& watchdog;
        ~Disarm() { watchdog.disarm(); }
    } disarm_on_exit{watchdog};
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    if (!conn) {
        conn = std::make_unique<Connection>();
        conn->key = origin.key();
        conn->context = context;
        if (origin.tls) {
            conn->stream = std::make_unique<TlsStream>(executor, this->tls);
        } else {
            conn->stream = std::make_unique<tcp::socket>(executor);
        }
        tcp::resolver resolver{executor};
        watchdog.arm([&resolver, c = conn.get()] {
            resolver.cancel();
            c->close();
        });
        auto endpoints = co_await resolver.async_resolve(origin.host, std::to_string(origin.port), token);
        watchdog.disarm();  // the resolver goes at the end of this block
        if (ec) {
            if (auto why = watchdog.expired()) co_return fail("request to {} {}", origin.host_header, *why);
            co_return fail("could not resolve {}: {}", origin.host, error_text(ec));
        }
        watchdog.arm([c = conn.get()] { c->close(); });
        co_await asio::async_connect(conn->socket(), endpoints, token);
        if (ec) {
            if (auto why = watchdog.expired()) co_return fail("request to {} {}", origin.host_header, *why);
            co_return fail("could not connect to {}:{}: {}", origin.host, origin.port, error_text(ec));
        }
        watchdog.touch();
        boost::system::error_code ignored;
        conn->socket().set_option(tcp::no_delay(true), ignored);

        if (origin.tls) {
            auto& tls_stream = *std::get<std::unique_ptr<TlsStream>>(conn->stream);
            SSL* ssl = tls_stream.native_handle();
            if (origin.is_ip) {
                // Certificates name addresses in their IP entries; SNI carries host names only.
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), origin.host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, origin.host.c_str());
                SSL_set1_host(ssl, origin.host.c_str());
            }
            co_await tls_stream.async_handshake(asio::ssl::stream_base::client, token);
            if (ec) {
                if (auto why = watchdog.expired()) co_return fail("request to {} {}", origin.host_header, *why);
                co_return fail("TLS handshake with {} failed: {}", origin.host_header, handshake_error(tls_stream, ec));
            }
            watchdog.touch();
        }
    } else {
        watchdog.arm([c = conn.get()] { c->close(); });
    }

    bool reusable = false;
    Result<Response> result = fail("no answer");
    if (auto* plain = std::get_if<std::unique_ptr<tcp::socket>>(&conn->stream)) {
        result = co_await talk(**plain, *conn, request, target, watchdog, reusable);
    } else {
        result = co_await talk(*std::get<std::unique_ptr<TlsStream>>(conn->stream), *conn, request, target,
                               watchdog, reusable);
    }
    watchdog.disarm();
    if (result && reusable && !watchdog.expired()) {
        give_back(std::move(conn));
    } else {
        conn->close();
    }
    co_return result;
}

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    auto& ctx = impl->tls;
    boost::system::error_code ec;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (impl->options.system_roots) {
        ctx.set_default_verify_paths(ec);
        if (ec) return fail("could not load the system's trusted certificates: {}", ec.message());
    }
    if (impl->options.extra_ca_pem) {
        ctx.add_certificate_authority(asio::buffer(*impl->options.extra_ca_pem), ec);
        if (ec) return fail("could not load the extra certificate authority: {}", ec.message());
    }
    if (impl->options.extra_ca_file) {
        ctx.load_verify_file(impl->options.extra_ca_file->string(), ec);
        if (ec) return fail("could not load the certificate authority {}: {}", impl->options.extra_ca_file->string(), ec.message());
    }
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::Client(ClientOptions options) {
    auto made = create(std::move(options));
    if (!made) throw std::runtime_error(made.error().message);
    impl_ = std::move((*made)->impl_);
}

Client::~Client() { close_idle(); }

void Client::close_idle() {
    if (impl_) impl_->idle->close_all();
}

std::size_t Client::requests_in_flight() const { return impl_->in_flight.load(); }
std::uint64_t Client::bytes_received() const { return impl_->received.load(); }
std::uint64_t Client::requests_written() const { return impl_->written.load(); }

std::size_t Client::idle_connections() const { return impl_->idle->size(); }

namespace {

// Runs on the exchange's strand: the exchange races its watchdog, and the loser is cancelled.
// (co_spawn needs a default-constructible value, hence the optional.)
asio::awaitable<std::optional<Result<Response>>> guarded_exchange(std::shared_ptr<Client::Impl> impl,
                                                                  Request request, Target target) {
    Watchdog watchdog(runtime::current_clock(), request.idle_limit.value_or(impl->options.idle_limit),
                      request.time_limit);
    auto winner = co_await runtime::select(impl->exchange(request, target, watchdog), watchdog.run());
    if (winner.index() == 0) co_return std::get<0>(std::move(winner));
    co_return Result<Response>(fail("request to {} {}", target.origin.host_header, *watchdog.expired()));
}

// The request's target, once its address and headers are known to be sendable (see check_request).
Result<Target> checked_target(const Request& request) {
    auto target = parse_target(request.url);
    if (!target) return std::move(target).error();
    for (const Header& header : request.headers) {
        if (header.name.empty() || std::any_of(header.name.begin(), header.name.end(), [](char c) {
                return is_control(c) || c == ' ' || c == ':';
            })) {
            return fail("invalid header name in the request to {}", target->origin.host_header);
        }
        // The value is never quoted: it may be a token.
        if (std::any_of(header.value.begin(), header.value.end(), is_control)) {
            return fail("the header {} of the request to {} holds a control character", header.name,
                        target->origin.host_header);
        }
    }
    return target;
}

}  // namespace

Result<void> check_request(const Request& request) {
    if (auto target = checked_target(request); !target) return std::move(target).error();
    return ok();
}

asio::awaitable<Result<Response>> Client::send(Request request) {
    auto target = checked_target(request);
    if (!target) co_return std::move(target).error();
    // The client may be gone before a cancelled send unwinds: the count is held with the shared state.
    auto impl = impl_;
    impl->in_flight.fetch_add(1);
    struct Landed {
        std::shared_ptr<Impl> impl;
        ~Landed() { impl->in_flight.fetch_sub(1); }
    } landed{impl};
    // The exchange and its watchdog run on the calling task's strand (every runtime task has one), so that an
    // expired limit can close the socket without racing the operation that waits on it. Awaited directly, not
    // spawned onto a strand of its own: Boost.Asio 1.81 hands a cancellation of the caller to a spawned
    // coroutine on another strand through a raw pointer, which the finishing coroutine may already have freed.
    std::string host = target->origin.host_header;
    try {
        auto exchange = guarded_exchange(impl, std::move(request), std::move(*target));
        auto answer = co_await std::move(exchange);
        co_return std::move(*answer);
    } catch (const std::exception& e) {
        co_return fail("request to {} failed: {}", host, e.what());
    }
}

}  // namespace tandrel::http
