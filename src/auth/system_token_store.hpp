#pragma once

// The session in the system's keychain: on this platform the Secret Service (libsecret over D-Bus), one
// item with the attributes service "com.tandrel.desktop" and account "session", whose secret is the
// session's compact JSON. Nothing of it is ever written to a plain file.
//
// Each operation opens the service anew (a short D-Bus call); no state is kept and no lock is taken, so
// it is safe from any thread. Diagnostics of load() name what failed, never the secret.

#include "auth/tokens.hpp"

#include <string>

namespace tandrel::auth::tokens {

inline constexpr const char* KEYCHAIN_SERVICE = "com.tandrel.desktop";
inline constexpr const char* KEYCHAIN_ACCOUNT = "session";
// The item's schema name (libsecret's "xdg:schema" attribute).
inline constexpr const char* KEYCHAIN_SCHEMA = "com.tandrel.desktop.Session";

class SystemTokenStore final : public TokenStore {
public:
    std::optional<Tokens> load() override;
    Result<void> save(const Tokens& tokens) override;
    Result<void> clear() override;
};

}  // namespace tandrel::auth::tokens
