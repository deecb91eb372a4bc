/*
 * Decides from an address and the sign-in state where a request of the web view goes, and leaves
 * acting on the answer to the caller. Both route functions test for the sign-in host first and
 * differ only in what they do with other addresses.
 */
#include "ui/link_route.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace tandrel::ui::link_route {

AddressParts address_parts(std::string_view address) {
    AddressParts parts;
    auto parsed = boost::urls::parse_uri_reference(address);
    // Text that does not parse has no parts, so it never matches the sign-in host: a navigation to
    // it is routed InApp, a new window is ignored.
    if (!parsed) return parts;
    if (parsed->has_scheme()) parts.scheme = std::string(parsed->scheme());
    if (parsed->has_authority()) {
        // Decoded, then lower-cased as browsers and URL parsers hand hosts over.
        std::string host = parsed->host();
        std::transform(host.begin(), host.end(), host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        parts.host = std::move(host);
    }
    return parts;
}

bool is_identity_sign_in(std::string_view address) {
    const auto parts = address_parts(address);
    return parts.host && *parts.host == IDENTITY_SIGN_IN_HOST;
}

Route route_navigation(std::string_view address, bool signed_in) {
    if (is_identity_sign_in(address)) return signed_in ? Route::Browser : Route::SignIn;
    return Route::InApp;
}

Route route_new_window(std::string_view address, bool signed_in) {
    if (is_identity_sign_in(address)) return signed_in ? Route::Browser : Route::SignIn;
    const auto parts = address_parts(address);
    if (!parts.scheme) return Route::Ignore;
    if (*parts.scheme == "http" || *parts.scheme == "https") return Route::Browser;
    return Route::Ignore;
}

}  // namespace tandrel::ui::link_route
