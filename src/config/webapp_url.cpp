/*
 * Resolves the web application's address at run time, with the compiled-in default standing in
 * whenever the environment variable gives no usable text.
 */
#include "config/webapp_url.hpp"

#include "common/unicode.hpp"

#include <cstdlib>

#ifndef TANDREL_WEBAPP_DEFAULT_URL
#define TANDREL_WEBAPP_DEFAULT_URL "https://app.tandrel.cloud/app"
#endif

namespace tandrel::config {

const std::string_view DEFAULT_WEBAPP_URL = TANDREL_WEBAPP_DEFAULT_URL;

std::string webapp_url() {
    const char* raw = std::getenv("TANDREL_WEBAPP_URL");
    if (raw == nullptr) return std::string{DEFAULT_WEBAPP_URL};
    const std::string_view value{raw};
    if (!unicode::is_valid_utf8(value)) return std::string{DEFAULT_WEBAPP_URL};

    // Blanks first, then slashes, each once: "x/ /" keeps "x/ ".
    std::string_view trimmed = unicode::trim_white_space(value);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // A value such as " // " becomes "//" after the blanks go, then loses both slashes and ends up
    // here.
    if (trimmed.empty()) return std::string{DEFAULT_WEBAPP_URL};
    return std::string{trimmed};
}

}  // namespace tandrel::config
