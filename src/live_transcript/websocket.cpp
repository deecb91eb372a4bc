#include "live_transcript/websocket.hpp"

#include "live_transcript/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <utility>

namespace tandrel::live_transcript::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The service's messages are small; anything larger is not one of them.
constexpr std::size_t kMessageLimit = 1u << 20;
constexpr const char* kUserAgent = "Tandrel-Desktop";
// About four frames of audio on the wire.
constexpr int kUnsentLimit = 16 * 1024;

struct Target {
    bool tls = true;
    std::string host;         // IPv6 without brackets
    bool is_ip = false;
    std::string port;
    std::string host_header;  // "host:port" as written
    std::string path;         // path and query
};

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// Errors name what is wrong, never the address: its query holds the token.
Result<Target> parse_target(const std::string& address) {
    auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed) return fail("the service address is not valid");
    const auto& url = *parsed;
    std::string scheme{url.scheme()};
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Target target;
    if (scheme == "ws") {
        target.tls = false;
    } else if (scheme != "wss") {
        return fail("the service address must be wss");
    }
    if (!url.has_authority() || url.encoded_host().empty()) return fail("the service address has no host");
    if (url.has_userinfo()) return fail("the service address must not carry credentials");
    target.host = std::string{url.encoded_host_address()};
    target.is_ip = url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
    if (!target.tls && !is_loopback_host(target.host)) {
        return fail("the service address must be wss unless the service runs on this computer");
    }
    if (url.has_port()) {
        if (url.port().empty() || url.port_number() == 0) return fail("the service address has an invalid port");
        target.port = std::string{url.port()};
    } else {
        target.port = target.tls ? "443" : "80";
    }
    target.host_header = std::string{url.encoded_host_and_port()};
    target.path = std::string{url.encoded_path()};
    if (target.path.empty()) target.path = "/";
    if (url.has_query()) target.path += "?" + std::string{url.encoded_query()};
    return target;
}

std::string handshake_error(SSL* ssl, const boost::system::error_code& ec) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verified));
    return ec.message();
}

// The socket and its WebSocket layer, shared by the connection and its reader.
template <typename Stream>
struct Wire {
    template <typename... Args>
    explicit Wire(Args&&... args) : stream(std::forward<Args>(args)...) {}

    Stream stream;
    std::shared_ptr<runtime::Clock> clock = runtime::current_clock();
    std::atomic<runtime::Instant> heard{clock->now()};

    void hear() { heard.store(clock->now()); }
    tcp::socket& socket() { return beast::get_lowest_layer(stream); }
    void shut() {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }
};

template <typename Stream>
asio::awaitable<void> read_messages(std::shared_ptr<Wire<Stream>> wire, runtime::Sender<Incoming> out) {
    beast::flat_buffer buffer;
    // Pings, pongs and the close are answered inside the read; they show that the service is still there.
    Wire<Stream>* heard = wire.get();
    wire->stream.control_callback([heard](ws::frame_type, beast::string_view) { heard->hear(); });
    for (;;) {
        auto [ec, n] = co_await wire->stream.async_read(buffer, use_tuple);
        if (ec) break;
        wire->hear();
        // Binary messages mean nothing to the lanes; pings and pongs never reach here.
        if (wire->stream.got_text()) {
            Incoming message;
            message.text = beast::buffers_to_string(buffer.data());
            out.send(std::move(message));
        }
        buffer.consume(buffer.size());
    }
    out.send(Incoming{});
}

template <typename Stream>
class OpenConnection final : public Connection {
public:
    OpenConnection(std::shared_ptr<Wire<Stream>> wire, runtime::Receiver<Incoming> incoming)
        : Connection(std::move(incoming)), wire_(std::move(wire)) {}
    ~OpenConnection() override { abandon(); }

    asio::awaitable<Result<void>> send_text(std::string text, runtime::Duration limit) override {
        auto executor = co_await asio::this_coro::executor;
        auto wire = wire_;
        Deadline deadline(executor, limit, [wire] { wire->shut(); });
        wire_->stream.text(true);
        auto [ec, n] = co_await wire_->stream.async_write(asio::buffer(text), use_tuple);
        co_return outcome(deadline, ec);
    }

    asio::awaitable<Result<void>> ping(runtime::Duration limit) override {
        auto executor = co_await asio::this_coro::executor;
        auto wire = wire_;
        Deadline deadline(executor, limit, [wire] { wire->shut(); });
        auto [ec] = co_await wire_->stream.async_ping({}, use_tuple);
        co_return outcome(deadline, ec);
    }

    asio::awaitable<void> close(runtime::Duration limit) override {
        if (closing_) co_return;
        closing_ = true;
        auto executor = co_await asio::this_coro::executor;
        // Nothing is reported from the handshake: whatever it ends with, the socket goes.
        auto ignore = [](std::exception_ptr) {};
        asio::co_spawn(executor, close_handshake(wire_, limit), ignore);
    }

    void abandon() override {
        if (!closing_) wire_->shut();
    }

    runtime::Instant heard_at() const override { return wire_->heard.load(); }

private:
    static Result<void> outcome(Deadline& deadline, const boost::system::error_code& ec) {
        deadline.disarm();
        if (deadline.expired()) return fail("timed out");
        if (ec) return fail("{}", ec.message());
        return Result<void>{};
    }

    static asio::awaitable<void> close_handshake(std::shared_ptr<Wire<Stream>> wire, runtime::Duration limit) {
        auto executor = co_await asio::this_coro::executor;
        Deadline deadline(executor, limit, [wire] { wire->shut(); });
        // With a control callback, a read that finds a control frame already buffered first yields to run the
        // callback as a handler, still holding the read side. A close whose frame has gone meanwhile then waits
        // for the read side, while the read, holding it, finds the service's answer and waits for the write side
        // the close holds: neither ever resumes, and shutting the socket wakes neither. Nothing needs the
        // callback once the close begins.
        wire->stream.control_callback();
        const ws::close_reason no_payload;
        auto closing = wire->stream.async_close(no_payload, use_tuple);
        co_await std::move(closing);
        deadline.disarm();
        wire->shut();
    }

    std::shared_ptr<Wire<Stream>> wire_;
    bool closing_ = false;
};

using PlainStream = ws::stream<tcp::socket>;
using TlsStream = ws::stream<asio::ssl::stream<tcp::socket>>;

template <typename Stream>
void configure(Stream& stream) {
    // Timers of Beast's own would run on the real clock; every limit here is the caller's.
    stream.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    stream.set_option(ws::stream_base::decorator([](ws::request_type& request) {
        request.set(beast::http::field::user_agent, kUserAgent);
    }));
    // One message per frame: the service reads each audio chunk as one text frame.
    stream.auto_fragment(false);
    stream.read_message_max(kMessageLimit);
}

}  // namespace

struct Connector::Impl {
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::atomic<std::size_t> opening{0};
};

Connector::Connector(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connector::~Connector() = default;

Result<std::shared_ptr<Connector>> Connector::create(TlsTrust trust) {
    auto impl = std::make_shared<Impl>();
    boost::system::error_code ec;
    impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1,
                          ec);
    impl->tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (trust.system_roots) {
        impl->tls.set_default_verify_paths(ec);
        if (ec) return fail("could not load the system's trusted certificates: {}", ec.message());
    }
    if (trust.extra_ca_pem) {
        impl->tls.add_certificate_authority(asio::buffer(*trust.extra_ca_pem), ec);
        if (ec) return fail("could not load the extra certificate authority: {}", ec.message());
    }
    return std::shared_ptr<Connector>(new Connector(std::move(impl)));
}

namespace {

// Resolve and connect the lowest layer; the deadline closes the socket (and stops the resolver) when late.
asio::awaitable<Result<void>> reach(tcp::socket& socket, const Target& target, tcp::resolver& resolver,
                                    const Deadline& deadline) {
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
    if (deadline.expired()) co_return fail("timed out");
    if (resolve_ec) co_return fail("could not resolve the service's host: {}", resolve_ec.message());
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (deadline.expired()) co_return fail("timed out");
    if (connect_ec) co_return fail("could not reach the service: {}", connect_ec.message());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The lane's backlog is where audio waits: the socket keeps only a little of it unsent, so that on a link
    // slower than the audio the oldest is dropped there and not queued in the kernel, and a ping does not
    // wait behind seconds of it.
    // Best effort: without it the kernel's own buffering applies.
    const int unsent_limit = kUnsentLimit;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_limit, sizeof unsent_limit);
    co_return Result<void>{};
}

template <typename Stream>
asio::awaitable<Result<std::shared_ptr<Connection>>> upgrade(std::shared_ptr<Wire<Stream>> wire, const Target& target,
                                                             const Deadline& deadline) {
    configure(wire->stream);
    auto [ec] = co_await wire->stream.async_handshake(target.host_header, target.path, use_tuple);
    if (deadline.expired()) co_return fail("timed out");
    if (ec) co_return fail("the WebSocket handshake failed: {}", ec.message());

    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = runtime::unbounded_channel<Incoming>();
    asio::co_spawn(executor, read_messages(wire, std::move(sender)), asio::detached);
    std::shared_ptr<Connection> connection = std::make_shared<OpenConnection<Stream>>(wire, std::move(receiver));
    co_return connection;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> open_plain(const Target& target, runtime::Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto wire = std::make_shared<Wire<PlainStream>>(executor);
    tcp::resolver resolver{executor};
    Deadline deadline(executor, limit, [wire, &resolver] {
        resolver.cancel();
        wire->shut();
    });
    auto reached = co_await reach(wire->socket(), target, resolver, deadline);
    if (!reached) co_return std::move(reached).error();
    auto opened = co_await upgrade(wire, target, deadline);
    deadline.disarm();
    co_return opened;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> open_tls(asio::ssl::context& tls, const Target& target,
                                                              runtime::Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto wire = std::make_shared<Wire<TlsStream>>(executor, tls);
    tcp::resolver resolver{executor};
    Deadline deadline(executor, limit, [wire, &resolver] {
        resolver.cancel();
        wire->shut();
    });
    auto reached = co_await reach(wire->socket(), target, resolver, deadline);
    if (!reached) co_return std::move(reached).error();

    auto& tls_stream = wire->stream.next_layer();
    SSL* ssl = tls_stream.native_handle();
    if (target.is_ip) {
        // Certificates name addresses in their IP entries; SNI carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
        SSL_set1_host(ssl, target.host.c_str());
    }
    auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (deadline.expired()) co_return fail("timed out");
    if (ec) co_return fail("the TLS handshake failed: {}", handshake_error(ssl, ec));

    auto opened = co_await upgrade(wire, target, deadline);
    deadline.disarm();
    co_return opened;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Connector::open(std::string address,
                                                                     runtime::Duration limit) const {
    auto target = parse_target(address);
    if (!target) co_return std::move(target).error();
    // The count is held with the shared state: the connector may be gone before a cancelled open unwinds.
    auto impl = impl_;
    impl->opening.fetch_add(1);
    struct Opened {
        std::shared_ptr<Impl> impl;
        ~Opened() { impl->opening.fetch_sub(1); }
    } opened{impl};
    if (!target->tls) co_return co_await open_plain(*target, limit);
    co_return co_await open_tls(impl->tls, *target, limit);
}

std::size_t Connector::opening() const { return impl_->opening.load(); }

}  // namespace tandrel::live_transcript::websocket
