#pragma once

// Where a lane gets the single-use token for each connection attempt.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

namespace tandrel::live_transcript::session {

struct TokenError {
    // True: pause and try again; false: the lane gives up.
    bool retryable = false;
    friend bool operator==(const TokenError&, const TokenError&) = default;
};

// The token, or why there is none.
using TokenResult = std::variant<std::string, TokenError>;

// Shared by both lanes of a recording; calls are independent and may run at the same time.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    // A new token on every call: a token is never reused.
    virtual boost::asio::awaitable<TokenResult> token() = 0;
};

}  // namespace tandrel::live_transcript::session
