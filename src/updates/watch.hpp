#pragma once

// The background update loop: a check 20 s after start-up, then one every 21,600 s (900 s after a failed
// download), and on every pass (every 30 s) a silent install of the kept release once the bundle can be
// replaced without asking and the program may restart now.

#include "runtime/clock.hpp"
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

namespace tandrel::updates {

inline constexpr auto FIRST_CHECK_DELAY = std::chrono::seconds(20);
inline constexpr auto PASS_INTERVAL = std::chrono::seconds(30);
inline constexpr auto CHECK_INTERVAL = std::chrono::seconds(21600);
inline constexpr auto RETRY_AFTER_FAILED_DOWNLOAD = std::chrono::seconds(900);

// Start-up, on the main thread: registers the managed `PendingUpdate` (no kept release) and spawns the loop.
void watch(const shell::AppHandle& app);

boost::asio::awaitable<void> watch_task(shell::AppHandle app);

// One pass; `next` is the earliest time of the next check.
boost::asio::awaitable<void> tick(const shell::AppHandle& app, runtime::Instant& next);

}  // namespace tandrel::updates
