#pragma once

// Parking a coroutine's completion handler and finishing it later from any thread.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace tandrel::runtime::detail {

// A move-only, type-erased `void(error_code)` handler. Finishing it posts to the handler's own executor, so
// it never runs inline: the caller may hold locks, or be a thread that is not the task's. Destroying an
// unfinished one destroys the suspended coroutine it belongs to.
class WaitHandler {
public:
    WaitHandler() = default;
    template <typename Handler>
        requires(!std::is_same_v<std::decay_t<Handler>, WaitHandler>)
    explicit WaitHandler(Handler&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    void complete_later(boost::system::error_code error) {
        if (auto impl = std::move(impl_)) impl->post(error);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(boost::system::error_code error) = 0;
    };
    template <typename Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post(boost::system::error_code error) override {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, boost::asio::append(std::move(handler), error));
        }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

inline void complete_later(WaitHandler handler, boost::system::error_code error) {
    handler.complete_later(error);
}

}  // namespace tandrel::runtime::detail
