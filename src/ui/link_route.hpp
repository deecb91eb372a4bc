#pragma once

// Where an address that the main window's web view wants to reach goes: on in the window, to the system
// browser, to a browser sign-in instead, or nowhere. The identity provider's sign-in page never shows in
// the window: signed out, reaching it starts the browser sign-in; signed in, it opens in the browser.

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::ui::link_route {

// Google's account sign-in host, compared exactly with an address's lower-cased host.
inline constexpr std::string_view IDENTITY_SIGN_IN_HOST = "accounts.google.com";

enum class Route { InApp = 0, SignIn = 1, Browser = 2, Ignore = 3 };

// The parts of an address the routes look at: the scheme as written (none when the text has none) and the
// host in the lower-case form that address parsing gives it (none when there is none).
struct AddressParts {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
};
AddressParts address_parts(std::string_view address);

bool is_identity_sign_in(std::string_view address);

// A navigation of the main window: the identity provider's sign-in page goes to the browser when signed
// in and to a sign-in when not; anything else stays in the window.
Route route_navigation(std::string_view address, bool signed_in);

// A new window the page asked for: the identity provider's sign-in page as above, then no scheme: Ignore,
// "http" or "https": Browser, anything else: Ignore. Never InApp.
Route route_new_window(std::string_view address, bool signed_in);

}  // namespace tandrel::ui::link_route
