#pragma once

// An io_context executor that reports every submitted function to the clock while it is queued or running,
// so a virtual clock can tell when the work it woke has quiesced.

#include "runtime/clock.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include <utility>

namespace tandrel::runtime::detail {

class CountedExecutor {
public:
    using inner_type = boost::asio::io_context::executor_type;

    CountedExecutor(inner_type inner, Clock* clock, bool never_blocking = false) noexcept
        : inner_(std::move(inner)), clock_(clock), never_blocking_(never_blocking) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return inner_.context();
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        return never_blocking_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                               : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
    }
    CountedExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return CountedExecutor(inner_, clock_, true);
    }
    CountedExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
        return CountedExecutor(inner_, clock_, false);
    }

    template <typename Function>
    void execute(Function&& function) const {
        clock_->work_started();
        auto counted = [unit = WorkUnit(clock_), f = std::forward<Function>(function)]() mutable {
            auto finishing = std::move(unit);
            f();
        };
        if (never_blocking_) {
            boost::asio::require(inner_, boost::asio::execution::blocking.never).execute(std::move(counted));
        } else {
            inner_.execute(std::move(counted));
        }
    }

    friend bool operator==(const CountedExecutor& a, const CountedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.clock_ == b.clock_ && a.never_blocking_ == b.never_blocking_;
    }
    friend bool operator!=(const CountedExecutor& a, const CountedExecutor& b) noexcept { return !(a == b); }

private:
    // One unit of the clock's in-flight work, given back when the function has run or when it is destroyed
    // without running (a runtime shut down with work still queued), so the clock never waits for work that
    // can no longer happen.
    class WorkUnit {
    public:
        explicit WorkUnit(Clock* clock) noexcept : clock_(clock) {}
        WorkUnit(WorkUnit&& other) noexcept : clock_(std::exchange(other.clock_, nullptr)) {}
        WorkUnit& operator=(WorkUnit&&) = delete;
        ~WorkUnit() {
            if (clock_) clock_->work_finished();
        }

    private:
        Clock* clock_;
    };

    inner_type inner_;
    Clock* clock_;
    bool never_blocking_;
};

}  // namespace tandrel::runtime::detail
