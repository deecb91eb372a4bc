#pragma once

// The time limits of one exchange: an idle limit (no byte moved for so long) and an optional limit on the
// whole exchange, both on the runtime's clock. The exchange touches the watchdog whenever bytes move; run()
// returns once a limit is reached, after calling the abort action that the exchange armed (closing its
// socket), so the pending operation ends at once. Lives on the exchange's strand: no lock.

#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::http {

class Watchdog {
public:
    Watchdog(std::shared_ptr<runtime::Clock> clock, runtime::Duration idle_limit,
             std::optional<runtime::Duration> time_limit);

    void touch();
    // The abort action refers to the exchange's connection and resolver: the exchange disarms the watchdog
    // before it gives either away or lets it go, so a limit falling due afterwards closes nothing.
    void arm(std::function<void()> abort);
    void disarm() { abort_ = nullptr; }
    // The limit that ended the exchange, as "timed out: ...", once run() has returned.
    const std::optional<std::string>& expired() const { return reason_; }

    boost::asio::awaitable<void> run();

private:
    std::shared_ptr<runtime::Clock> clock_;
    runtime::Duration idle_limit_;
    std::optional<runtime::Duration> time_limit_;
    runtime::Instant started_;
    runtime::Instant last_activity_;
    std::function<void()> abort_;
    std::optional<std::string> reason_;
};

// "120 s", "1.5 s", "250 ms": how limits are named in messages.
std::string describe_duration(runtime::Duration duration);

}  // namespace tandrel::http
