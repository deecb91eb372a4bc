#pragma once

// A time limit on socket work that cannot be cancelled cleanly (a WebSocket write, a close handshake): when
// the limit passes before `disarm`, `expire` runs on the calling task's strand (it closes the socket, which
// makes the pending operation fail). Runs on the calling task's clock, so virtual time drives it in tests.
//
//   Deadline limit(co_await boost::asio::this_coro::executor, std::chrono::seconds(10), [wire] { wire->shut(); });
//   auto [ec, n] = co_await ws.async_write(...);
//   if (limit.expired()) ...   // "timed out"
//
// Lives on one task's strand: construct, disarm and destroy it there.

#include "runtime/clock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace tandrel::live_transcript::websocket {

class Deadline {
public:
    Deadline(boost::asio::any_io_executor executor, runtime::Duration limit, std::function<void()> expire);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Whether the limit passed (and `expire` ran).
    bool expired() const;
    // Stops the clock; `expire` will not run after this.
    void disarm();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tandrel::live_transcript::websocket
