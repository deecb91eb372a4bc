#pragma once

// One lane's WebSocket connection to the speech-to-text service, over TLS ("wss") or, to a loopback host
// only, plain TCP ("ws").
//
//   auto opened = co_await connector->open(address, std::chrono::seconds(10));   // "timed out" when late
//   auto& connection = **opened;
//   auto sent = co_await connection.send_text(message, limit);                   // fails when it stalls
//   auto next = co_await connection.incoming().recv();                            // text, or the end
//   co_await connection.ping(limit);                  // the answer shows in heard_at()
//   co_await connection.close(limit);                 // returns once the close frame is on its way
//
// The address carries the single-use token in its query: no error text of this file holds the address or any
// part of it. TLS verifies the peer's chain against the system's roots (plus the trust's extra CA) and checks
// that the certificate names the host. Redirects are never followed. Every wait runs on the calling task's
// clock (virtual in tests), and a wait that runs out closes the socket, so no operation outlives its limit.
//
// A Connection lives on the task that opened it: every call comes from that task. Its messages are read by a
// reader of its own on the same task's strand, which queues them on `incoming()` and ends the queue with an
// empty item when the connection ends (close frame, read error, end of stream).

#include "common/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tandrel::live_transcript::websocket {

// Whom TLS connections trust.
struct TlsTrust {
    bool system_roots = true;
    std::optional<std::string> extra_ca_pem;  // tests and the demo: the local service's CA
};

// What the service sent: a text message, or none once the connection has ended.
struct Incoming {
    std::optional<std::string> text;
};

class Connection {
public:
    virtual ~Connection() = default;

    // Sends one text frame. A frame that has not gone within `limit` fails with "timed out"; the connection is
    // closed then.
    virtual boost::asio::awaitable<Result<void>> send_text(std::string text, runtime::Duration limit) = 0;
    // Sends a ping frame; fails like send_text. The service's pong counts in heard_at().
    virtual boost::asio::awaitable<Result<void>> ping(runtime::Duration limit) = 0;
    // Starts the closing handshake with a close frame without payload and returns: the socket goes once the
    // service has answered, or after `limit`, on its own. Nobody waits for the outcome, which means nothing.
    virtual boost::asio::awaitable<void> close(runtime::Duration limit) = 0;
    // Closes the socket at once (unless a close has begun, which ends it by itself).
    virtual void abandon() = 0;
    // When the service was last heard from: any frame (text, binary, ping, pong), or the opening. Control frames
    // stop counting once a close has begun.
    virtual runtime::Instant heard_at() const = 0;

    runtime::Receiver<Incoming>& incoming() { return incoming_; }

protected:
    explicit Connection(runtime::Receiver<Incoming> incoming) : incoming_(std::move(incoming)) {}

private:
    runtime::Receiver<Incoming> incoming_;
};

class Connector {
public:
    // Fails when the trusted certificates cannot be loaded.
    static Result<std::shared_ptr<Connector>> create(TlsTrust trust = {});
    ~Connector();

    // Opens a connection within `limit` (resolve, connect, TLS, WebSocket handshake).
    boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(std::string address,
                                                                     runtime::Duration limit) const;
    // How many opens are on their way (tests on virtual time move it only while none is).
    std::size_t opening() const;

    struct Impl;

private:
    explicit Connector(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tandrel::live_transcript::websocket
