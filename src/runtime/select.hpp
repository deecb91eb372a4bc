#pragma once

// Races two or three awaitables on the calling task's executor; the first to finish wins and the others are
// cancelled and have ended before select returns. The result is a std::variant whose index names the winner
// (std::monostate stands for a void result). An exception of the winner is rethrown; the losers' are dropped.
//
//   auto r = co_await runtime::select(receiver.recv(), runtime::sleep(std::chrono::seconds(1)));
//   if (r.index() == 1) { /* a second passed without a message */ }

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace tandrel::runtime {

namespace detail {

template <typename T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// co_spawn needs a default-constructible value for its failure path; an optional always is.
template <typename T>
boost::asio::awaitable<std::optional<SelectValue<T>>> select_branch(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        co_return std::optional<std::monostate>(std::in_place);
    } else {
        co_return std::optional<T>(co_await std::move(task));
    }
}

template <typename Variant, std::size_t Index, typename Optional>
Variant select_take(std::exception_ptr error, Optional& value) {
    if (error) std::rethrow_exception(error);
    return Variant(std::in_place_index<Index>, std::move(*value));
}

}  // namespace detail

template <typename A, typename B>
boost::asio::awaitable<std::variant<detail::SelectValue<A>, detail::SelectValue<B>>> select(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    using Variant = std::variant<detail::SelectValue<A>, detail::SelectValue<B>>;
    auto executor = co_await boost::asio::this_coro::executor;
    // Built before the co_await: this template expands in users' coroutines, where g++ 12 mishandles some
    // temporaries made inside a co_await expression.
    auto race = boost::asio::experimental::make_parallel_group(
                    boost::asio::co_spawn(executor, detail::select_branch(std::move(a)), boost::asio::deferred),
                    boost::asio::co_spawn(executor, detail::select_branch(std::move(b)), boost::asio::deferred))
                    .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    auto [order, error_a, value_a, error_b, value_b] = co_await std::move(race);
    if (order[0] == 0) co_return detail::select_take<Variant, 0>(error_a, value_a);
    co_return detail::select_take<Variant, 1>(error_b, value_b);
}

template <typename A, typename B, typename C>
boost::asio::awaitable<std::variant<detail::SelectValue<A>, detail::SelectValue<B>, detail::SelectValue<C>>>
select(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b, boost::asio::awaitable<C> c) {
    using Variant = std::variant<detail::SelectValue<A>, detail::SelectValue<B>, detail::SelectValue<C>>;
    auto executor = co_await boost::asio::this_coro::executor;
    auto race = boost::asio::experimental::make_parallel_group(
                    boost::asio::co_spawn(executor, detail::select_branch(std::move(a)), boost::asio::deferred),
                    boost::asio::co_spawn(executor, detail::select_branch(std::move(b)), boost::asio::deferred),
                    boost::asio::co_spawn(executor, detail::select_branch(std::move(c)), boost::asio::deferred))
                    .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    auto [order, error_a, value_a, error_b, value_b, error_c, value_c] = co_await std::move(race);
    if (order[0] == 0) co_return detail::select_take<Variant, 0>(error_a, value_a);
    if (order[0] == 1) co_return detail::select_take<Variant, 1>(error_b, value_b);
    co_return detail::select_take<Variant, 2>(error_c, value_c);
}

}  // namespace tandrel::runtime
