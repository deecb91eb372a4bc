#pragma once

// The two retry loops of the upload's requests, on the runtime's clock (virtual in tests).
//
//   auto etag = co_await uploader::retrying<std::string>(policy, Attempts{policy.part_attempts}, progress,
//       [&] { return protocol::upload_part(api, base, meeting_id, number, bytes); });
//   auto sent = co_await protocol::with_retries<void>(policy.first_backoff, policy.max_backoff,
//       policy.chunk_attempts, [&] { return protocol::upload_audio_chunk(...); });
//
// The operation is called anew for every attempt, so each attempt is a complete fresh request. Both loops
// retry only a network error or HTTP 408, 429 and 500 to 599, waiting first_backoff and then twice as long
// each time, up to max_backoff. `retrying` never gives up while the capture is still running: failures
// count only once the recording's FileProgress says the file is finished.

#include "auth/api_error.hpp"
#include "records/file_progress.hpp"
#include "runtime/clock.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "upload/policy.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tandrel::upload {

// A network error, or HTTP 408, 429 or 500 to 599. Never a missing session, nor any other status
// (401 has already had its one refresh and repetition).
bool is_retryable(const auth::api::ApiError& error);

}  // namespace tandrel::upload

namespace tandrel::upload::protocol {

// At most `attempts` tries (at least one); returns the value or the last error.
template <typename T, typename Operation>
boost::asio::awaitable<auth::api::ApiResult<T>> with_retries(uploader::Duration first_delay,
                                                              uploader::Duration longest_delay,
                                                              std::uint32_t attempts, Operation operation) {
    std::uint32_t attempt = 1;
    uploader::Duration delay = first_delay;
    for (;;) {
        auth::api::ApiResult<T> result = co_await operation();
        if (result) co_return result;
        if (attempt >= attempts || !is_retryable(result.error())) co_return result;
        co_await runtime::sleep(delay);
        delay = std::min(delay * 2, longest_delay);
        ++attempt;
    }
}

}  // namespace tandrel::upload::protocol

namespace tandrel::upload::uploader {

// The retry state of one call: made fresh for each call, so nothing carries over between requests.
class RetryBudget {
public:
    RetryBudget(const UploadPolicy& policy, RetryLimit limit) : delay_(policy.first_backoff),
        longest_(policy.max_backoff), limit_(limit) {}

    // After a retryable failure: counts it when the capture has finished and answers whether to give up.
    bool give_up(bool capture_finished, runtime::Instant now);
    // The wait before the next attempt; each call doubles the next one, up to the longest delay.
    Duration next_delay();

    std::uint32_t counted_failures() const { return counted_; }

private:
    Duration delay_;
    Duration longest_;
    RetryLimit limit_;
    std::uint32_t counted_ = 0;
    std::optional<runtime::Instant> first_counted_;
};

template <typename T, typename Operation>
boost::asio::awaitable<auth::api::ApiResult<T>> retrying(const UploadPolicy& policy, RetryLimit limit,
                                                          const runtime::WatchReceiver<records::FileProgress>& progress,
                                                          Operation operation) {
    RetryBudget budget(policy, limit);
    for (;;) {
        auth::api::ApiResult<T> result = co_await operation();
        if (result || !is_retryable(result.error())) co_return result;
        const bool finished = progress.borrow()->finished;
        if (budget.give_up(finished, runtime::current_clock()->now())) co_return result;
        co_await runtime::sleep(budget.next_delay());
    }
}

}  // namespace tandrel::upload::uploader
