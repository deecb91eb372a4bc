#pragma once

// The user's session and the store that keeps it.
//
// Tokens are secrets: nothing formats them for a diagnostic, and no error text of this module quotes them.
// `TokenStore` is shared by every caller (a shared pointer to the interface); each operation is short and
// synchronous, safe from any thread.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::auth::api {
class MemberReader;
}

namespace tandrel::auth::tokens {

struct Tokens {
    std::string access_token;   // "accessToken"
    std::string refresh_token;  // "refreshToken"

    friend bool operator==(const Tokens&, const Tokens&) = default;
};

// {"accessToken":"...","refreshToken":"..."}: compact, these two keys in this order. Fails only for text
// that is not valid UTF-8.
Result<std::string> to_json_text(const Tokens& tokens);

// Both keys required, other keys ignored, a key given twice refused. The error names keys, never values.
Result<Tokens> parse_tokens(std::string_view text);
// The same rules over one value of an already parsed answer (the refresh and sign-in payloads).
Result<Tokens> decode_tokens(const api::MemberReader& object);

class TokenStore {
public:
    virtual ~TokenStore() = default;

    // The stored session, or none. Never fails: problems are written as diagnostics and read as none.
    virtual std::optional<Tokens> load() = 0;
    // Stores the session, replacing an earlier one.
    virtual Result<void> save(const Tokens& tokens) = 0;
    // Removes the session; no stored session counts as success.
    virtual Result<void> clear() = 0;
};

}  // namespace tandrel::auth::tokens
