#pragma once

// The address of the web application that the main window shows.

#include <string>
#include <string_view>

namespace tandrel::config {

// The built-in address (a deployment setting, TANDREL_WEBAPP_DEFAULT_URL at build time): https, path
// "/app", no trailing "/". The browser sign-in page is always built on this one, never on the override.
extern const std::string_view DEFAULT_WEBAPP_URL;

// TANDREL_WEBAPP_URL with Unicode white space trimmed from both ends and then every trailing "/" removed;
// DEFAULT_WEBAPP_URL when the variable is unset, not valid UTF-8, or nothing is left. The variable is read
// at every call and the text is not checked as an address. Never fails.
std::string webapp_url();

}  // namespace tandrel::config
