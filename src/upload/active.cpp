/*
 * Hands out exclusive claims on ids: try_claim inserts an id under the mutex and the guard's
 * release erases it. Each ActiveUploads shares one Set with its guards, and its mutex covers each
 * access to the ids.
 */
#include "upload/active.hpp"

namespace tandrel::upload::active {

ActiveUploads::ActiveUploads() : set_(std::make_shared<Set>()) {}

std::optional<ClaimGuard> ActiveUploads::try_claim(const Uuid& client_start_id) {
    {
        std::lock_guard lock(set_->mutex);
        if (!set_->claimed.insert(client_start_id).second) return std::nullopt;
    }
    return ClaimGuard(set_, client_start_id);
}

bool ActiveUploads::is_empty() const {
    std::lock_guard lock(set_->mutex);
    return set_->claimed.empty();
}

bool ActiveUploads::is_claimed(const Uuid& client_start_id) const {
    std::lock_guard lock(set_->mutex);
    return set_->claimed.contains(client_start_id);
}

ClaimGuard::ClaimGuard(ClaimGuard&& other) noexcept
    : set_(std::move(other.set_)), client_start_id_(other.client_start_id_) {}

ClaimGuard& ClaimGuard::operator=(ClaimGuard&& other) noexcept {
    if (this != &other) {
        release();
        set_ = std::move(other.set_);
        client_start_id_ = other.client_start_id_;
    }
    return *this;
}

ClaimGuard::~ClaimGuard() { release(); }

// Resetting the pointer makes a second call do nothing. The lock's scope ends before the reset,
// since dropping the last reference destroys the mutex.
void ClaimGuard::release() noexcept {
    if (!set_) return;
    {
        std::lock_guard lock(set_->mutex);
        set_->claimed.erase(client_start_id_);
    }
    set_.reset();
}

}  // namespace tandrel::upload::active
