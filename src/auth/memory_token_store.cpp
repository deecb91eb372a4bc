/*
 * Holds one optional session behind a mutex, together with two failure switches and three call
 * counters. Every method takes the same lock, so a switch flipped on one thread applies as a whole
 * to the next save or clear on another.
 */
#include "auth/memory_token_store.hpp"

namespace tandrel::auth::tokens {

std::optional<Tokens> MemoryTokenStore::load() {
    std::lock_guard lock(mutex_);
    // Counted even when there is no session to return.
    ++loads_;
    return tokens_;
}

Result<void> MemoryTokenStore::save(const Tokens& tokens) {
    std::lock_guard lock(mutex_);
    // Counted before the switch is tested, so a refused save still shows up in saves(); clear()
    // counts the same way.
    ++saves_;
    if (fail_saves_) {
        return Error{"the store is read-only"}.context("write the session to the credential store");
    }
    tokens_ = tokens;
    return ok();
}

Result<void> MemoryTokenStore::clear() {
    std::lock_guard lock(mutex_);
    ++clears_;
    if (fail_clears_) {
        return Error{"the store is read-only"}.context("remove the session from the credential store");
    }
    tokens_.reset();
    return ok();
}

void MemoryTokenStore::fail_saves(bool fail) {
    std::lock_guard lock(mutex_);
    fail_saves_ = fail;
}

void MemoryTokenStore::fail_clears(bool fail) {
    std::lock_guard lock(mutex_);
    fail_clears_ = fail;
}

int MemoryTokenStore::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

int MemoryTokenStore::saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
}

int MemoryTokenStore::clears() const {
    std::lock_guard lock(mutex_);
    return clears_;
}

}  // namespace tandrel::auth::tokens
