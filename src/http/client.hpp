#pragma once

// The program's one HTTP/1.1 client, over Boost.Beast on plain TCP or OpenSSL TLS.
//
//   http::Client client;                         // or Client(ClientOptions{.extra_ca_pem = ca})
//   http::Request request;
//   request.method = http::Method::Post;
//   request.url = "https://api.example/x";
//   request.body = http::make_body(json);
//   Result<http::Response> answer = co_await client.send(request);
//
//   Name the request first: g++ 12 destroys a braced temporary built inside a co_await expression twice.
//
// - Any answer, whatever its status, is a Response (a 3xx is returned as it is: redirects are never followed,
//   since one could carry the bearer token to another host). An error means no complete answer was had:
//   bad address, resolve/connect/TLS failure, connection reset, body cut short, a time limit reached. Its
//   message is the transport's text, such as "could not connect to 127.0.0.1:9: Connection refused",
//   "no bytes moved for 120 s" or, past the request's body_limit, "the answer is longer than 1048576 bytes".
//   The rest of an answer is bounded as it comes too: a head longer than 8 KiB, a chunk line (with its
//   extensions) or trailer longer than 16 KiB, or framing (heads of interim answers included) more than
//   32 KiB beyond the body's own size ends the exchange as an error, so that what a request holds stays
//   within its body limit and a little.
//   An answer the server sent before it had read the whole request (a 401 or 413 and a closed connection
//   while the body was still going out) is that answer, not an error.
// - TLS verifies the peer's chain against the system's roots plus an optional extra CA, sends SNI for host
//   names and checks that the certificate names the host (or the IP address) of the URL.
// - Keep-alive connections are pooled per scheme, host and port and reused by later requests; a pooled
//   connection that the peer has closed meanwhile is dropped before reuse.
// - Time limits run on the runtime's clock (runtime::Runtime::current()), so tests drive them on virtual time.
//
// send() may be called from any task of a runtime, concurrently; the client is safe to share. Destroy the
// client before the runtime whose tasks used it (pooled sockets belong to that runtime's I/O context).

#include "common/result.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::http {

struct ClientOptions {
    bool system_roots = true;                              // trust the system's CA certificates
    std::optional<std::string> extra_ca_pem;               // and this CA (PEM text), e.g. a test CA
    std::optional<std::filesystem::path> extra_ca_file;    // and this CA file (PEM)
    std::chrono::nanoseconds idle_limit = std::chrono::seconds(120);  // default Request::idle_limit
    std::size_t max_idle_per_origin = 4;                   // pooled keep-alive connections per origin
    std::size_t max_body_bytes = std::size_t{1} << 30;     // default Request::body_limit
    std::string user_agent = "Tandrel-Desktop";
};

// Whether the request can be sent at all: an address the client understands (http or https with a host)
// and header names and values without line breaks or other control bytes (which would split the header
// block). A refusal is the caller's fault, never the network's: repeating it cannot help.
Result<void> check_request(const Request& request);

class Client {
public:
    // Fails only when the TLS settings cannot be loaded (an unreadable or invalid extra CA).
    static Result<std::shared_ptr<Client>> create(ClientOptions options = {});
    // As create(), for options that cannot fail (no extra CA); a failure is a broken invariant.
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the final answer (interim 1xx answers are skipped). A request that fails
    // check_request sends nothing.
    boost::asio::awaitable<Result<Response>> send(Request request);

    // Closes every pooled connection (for example before the runtime goes away).
    void close_idle();
    // How many connections sit in the pool now (tests check reuse with it).
    std::size_t idle_connections() const;
    // How many sends have begun and not yet ended (tests on virtual time move it only while none is on the
    // way).
    std::size_t requests_in_flight() const;
    // Answer bytes read so far, over every exchange (tests on virtual time move it only once the client has
    // read what the peer sent).
    std::uint64_t bytes_received() const;
    // Requests whose bytes have all been written, over every exchange (tests on virtual time move it only
    // once the client has seen its request go out, since that write restarts the silence limit).
    std::uint64_t requests_written() const;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tandrel::http
