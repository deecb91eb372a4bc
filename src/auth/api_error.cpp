/*
 * Builds the HTTP failure and describes whichever variant an error holds. The status and code
 * queries go through as_http(), so a missing session or a transport failure gives none, while the
 * text is chosen by visiting the variant.
 */
#include "auth/api_error.hpp"

namespace tandrel::auth::api {

ApiError ApiError::http(std::uint16_t status, std::optional<std::string> code, std::string message) {
    Http failure;
    failure.status = status;
    failure.message = std::move(message);
    if (code) failure.code.emplace(std::move(*code));
    return failure;
}

std::optional<std::uint16_t> ApiError::status() const {
    if (const Http* failure = as_http()) return failure->status;
    return std::nullopt;
}

std::optional<std::string_view> ApiError::code() const {
    // The view points into this error's own string, so it must not be used after the error is gone
    // or changed.
    if (const Http* failure = as_http(); failure != nullptr && failure->code) return *failure->code;
    return std::nullopt;
}

std::string ApiError::text() const {
    // A variant added without an overload here fails to compile at std::visit.
    struct Describe {
        std::string operator()(const SignedOut&) const { return "signed out"; }
        std::string operator()(const Http& failure) const {
            if (failure.code) return fmt::format("HTTP {} {}: {}", failure.status, *failure.code, failure.message);
            return fmt::format("HTTP {}: {}", failure.status, failure.message);
        }
        std::string operator()(const Network& failure) const { return "network error: " + failure.message; }
    };
    return std::visit(Describe{}, value_);
}

}  // namespace tandrel::auth::api
