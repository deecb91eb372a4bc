#include "upload/retry.hpp"

namespace tandrel::upload {

bool is_retryable(const auth::api::ApiError& error) {
    if (error.is_network()) return true;
    const auto status = error.status();
    if (!status) return false;
    return *status == 408 || *status == 429 || (*status >= 500 && *status <= 599);
}

}  // namespace tandrel::upload

namespace tandrel::upload::uploader {

bool RetryBudget::give_up(bool capture_finished, runtime::Instant now) {
    // While the recording is still captured nothing is counted: an outage of any length is waited out.
    if (!capture_finished) return false;
    ++counted_;
    if (!first_counted_) first_counted_ = now;
    if (const auto* attempts = std::get_if<Attempts>(&limit_)) return counted_ >= attempts->count;
    return now - *first_counted_ >= std::get<Elapsed>(limit_).budget;
}

Duration RetryBudget::next_delay() {
    const Duration current = delay_;
    delay_ = std::min(delay_ * 2, longest_);
    return current;
}

}  // namespace tandrel::upload::uploader
