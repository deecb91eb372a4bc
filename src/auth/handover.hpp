#pragma once

// The scripts that hand the stored session to the web application's page in the main window: the tokens go
// into the page's local storage ("accessToken", "refreshToken"), and the window's id into its session
// storage ("tandrel.desktop.window") so that a reload of the same window does not write them again.
//
// The tokens are the user's credentials, so they go only into a page of the web application's own origin:
// `secure_origin` refuses an origin that is neither https nor plain http to a loopback host (a script for
// it is never built), and each script compares the page's `location.origin` (scheme, host and port) with
// that origin before it touches any storage. Every value is written into the script as a JSON string
// literal (ASCII only); a value that is not valid UTF-8 becomes the empty literal.

#include "auth/tokens.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tandrel::auth::sign_in {

inline constexpr std::string_view WINDOW_SESSION_KEY = "tandrel.desktop.window";

// An origin as a page's `location.origin` spells it: "https://app.example.com", "http://127.0.0.1:5173".
struct WebOrigin {
    std::string text;
    friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

// The origin of an absolute address (scheme and host in lower case, the port only when it is not the
// scheme's default), or an error when the address does not parse or has no host.
Result<WebOrigin> origin_of(std::string_view address);

// The origin of `address` when a session may be handed to its pages: https, or http to 127.0.0.1, [::1] or
// localhost. Otherwise an error naming the refusal.
Result<WebOrigin> secure_origin(std::string_view address);

// Writes both tokens into local storage when the page's origin is `origin`.
std::string token_injection_script(const tokens::Tokens& tokens, const WebOrigin& origin);

// When the page's origin is `origin` and its session storage does not already hold `window_id` under
// WINDOW_SESSION_KEY: stores the id there, then both tokens into local storage.
std::string window_session_injection_script(const tokens::Tokens& tokens, const WebOrigin& origin,
                                            std::string_view window_id);

// A value as a JSON string literal with every non-ASCII character escaped; "\"\"" for text that is not
// valid UTF-8.
std::string script_literal(std::string_view value);

}  // namespace tandrel::auth::sign_in
