/*
 * Writes methods and statuses as text and looks up an answer's headers by name, keeping no state
 * between calls.
 */
#include "http/message.hpp"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tandrel::http {

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    // Reached only by a value outside the enum, since each enumerator returns above; without it
    // such a call would end without a result.
    return "GET";
}

namespace {
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for a negative char, which a byte above 0x7F can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

// The view points into this Response's headers, so it must not outlive them.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (same_name(h.name, name)) return std::string_view{h.value};
    }
    return std::nullopt;
}

std::string status_text(std::uint16_t status) {
    // Beast knows the registered phrases; a status it does not know is written as the number alone.
    auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    // A status such as 299 comes out as "299".
    if (phrase == "<unknown-status>") return fmt::format("{}", status);
    return fmt::format("{} {}", status, std::string_view{phrase.data(), phrase.size()});
}

}  // namespace tandrel::http
