#pragma once

// The realtime speech-to-text interface of the local service: one WebSocket session per connection, on the
// API listener's thread. See local_service.hpp for what it does.

#include "local_service/service_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

namespace tandrel::local_service {

inline constexpr std::string_view kRealtimePath = "/v1/speech-to-text/realtime";

// What a realtime session needs of the service around it.
struct RealtimeHost {
    ServiceState& state;
    std::shared_ptr<runtime::Clock> clock;
    // Exchanges in progress (see LocalService::busy_exchanges).
    std::atomic<std::size_t>& busy;
    // Waits on the service's clock.
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> delay;
};

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

boost::asio::awaitable<void> serve_realtime(boost::asio::ip::tcp::socket& stream, UpgradeRequest upgrade,
                                            RealtimeHost& host);
boost::asio::awaitable<void> serve_realtime(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                            UpgradeRequest upgrade, RealtimeHost& host);

}  // namespace tandrel::local_service
