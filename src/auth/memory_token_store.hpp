#pragma once

// A TokenStore that keeps the session in memory, for tests and tools. Failures can be switched on to see
// how callers handle a store that refuses to write or to remove.

#include "auth/tokens.hpp"

#include <mutex>

namespace tandrel::auth::tokens {

class MemoryTokenStore final : public TokenStore {
public:
    MemoryTokenStore() = default;
    explicit MemoryTokenStore(Tokens tokens) : tokens_(std::move(tokens)) {}

    std::optional<Tokens> load() override;
    Result<void> save(const Tokens& tokens) override;
    Result<void> clear() override;

    // While set, save() fails with "write the session to the credential store" and keeps the old session.
    void fail_saves(bool fail);
    // While set, clear() fails with "remove the session from the credential store" and keeps the session.
    void fail_clears(bool fail);

    int loads() const;
    int saves() const;
    int clears() const;

private:
    mutable std::mutex mutex_;
    std::optional<Tokens> tokens_;
    bool fail_saves_ = false;
    bool fail_clears_ = false;
    int loads_ = 0;
    int saves_ = 0;
    int clears_ = 0;
};

}  // namespace tandrel::auth::tokens
