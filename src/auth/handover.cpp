/*
 * Builds the script text that carries a session into a page, and derives the origin each script is
 * bound to. An address goes through secure_origin, which normalises it with origin_of and then
 * applies the scheme and host rule; the two script builders put the resulting WebOrigin into their
 * guard. Values enter the script through script_literal, which supplies its own quotes, so the
 * format strings add none. The builders take the origin as given and do not check its scheme
 * again.
 */
#include "auth/handover.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace tandrel::auth::sign_in {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// An unknown scheme gives an empty string, which equals no written port, so origin_of keeps the
// port such an address names.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    return {};
}

// The guard every script starts with: the page is of the web application's origin, over https or on
// loopback (the origin was checked natively; this keeps a page of another origin from receiving it should
// the window have moved there since).
std::string origin_guard(const WebOrigin& origin) {
    return fmt::format("location.origin === {}", script_literal(origin.text));
}

}  // namespace

std::string script_literal(std::string_view value) {
    try {
        // The last argument makes dump escape non-ASCII characters; dump throws on bytes that are
        // not UTF-8, which the handler turns into the empty literal.
        return nlohmann::json(std::string(value)).dump(-1, ' ', true);
    } catch (const nlohmann::json::exception&) {
        return "\"\"";
    }
}

Result<WebOrigin> origin_of(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return fail("invalid address: {}", parsed.error().message());
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("the address has no host");
    const std::string scheme = lower(parsed->scheme());
    std::string host = lower(parsed->encoded_host());
    const std::string port(parsed->port());
    // The text must equal location.origin character for character, and browsers leave the default
    // port out. For https, port 443 is dropped and 8443 becomes ":8443"; a colon with no digits
    // after it adds nothing.
    if (parsed->has_port() && !port.empty() && port != default_port(scheme)) host += ":" + port;
    return WebOrigin{scheme + "://" + host};
}

Result<WebOrigin> secure_origin(std::string_view address) {
    auto origin = origin_of(address);
    if (!origin) return origin;
    // origin_of has just parsed the same text, so this parse holds a value. It is repeated because
    // WebOrigin carries the joined text, not the scheme and host apart.
    auto parsed = boost::urls::parse_uri(address);
    const std::string scheme = lower(parsed->scheme());
    if (scheme == "https") return origin;
    const std::string host = lower(parsed->encoded_host());
    // The host is compared whole and without its port, so a name that merely begins with
    // "localhost" is refused.
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]")) return origin;
    return fail("refusing to hand the session to a page over {}", scheme);
}

std::string token_injection_script(const tokens::Tokens& tokens, const WebOrigin& origin) {
    return fmt::format(
        "if ({}) {{ localStorage.setItem(\"accessToken\", {}); localStorage.setItem(\"refreshToken\", {}); }}",
        origin_guard(origin), script_literal(tokens.access_token), script_literal(tokens.refresh_token));
}

std::string window_session_injection_script(const tokens::Tokens& tokens, const WebOrigin& origin,
                                            std::string_view window_id) {
    const std::string key = script_literal(WINDOW_SESSION_KEY);
    const std::string id = script_literal(window_id);
    // A different id found in session storage counts as not yet written: it is replaced and the
    // tokens are stored again. Doubled braces are fmt's spelling of a single one.
    return fmt::format(
        "if ({} && sessionStorage.getItem({}) !== {}) {{ sessionStorage.setItem({}, {}); "
        "localStorage.setItem(\"accessToken\", {}); localStorage.setItem(\"refreshToken\", {}); }}",
        origin_guard(origin), key, id, key, id, script_literal(tokens.access_token),
        script_literal(tokens.refresh_token));
}

}  // namespace tandrel::auth::sign_in
