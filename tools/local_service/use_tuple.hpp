#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandrel::local_service {

// The completion token of the service's coroutines: errors come back as values, so a peer that goes away is an
// ordinary outcome of a read or write rather than an exception.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tandrel::local_service
