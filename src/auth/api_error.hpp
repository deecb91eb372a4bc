#pragma once

// ApiError is what every exchange with the service can fail with: no session, an answer that is not a
// successful envelope, or no answer at all. ApiResult<T> (a Result with this error) carries either the
// value or that error.
//
//   ApiResult<Created> created = co_await create_recording(api, request);
//   if (!created) log(created.error().text());
//
// Callers classify with status()/code() (retry policy, upload outcomes) and show text().

#include "common/result.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tandrel::auth::api {

// The status of a request refused before it was sent (bad address, body or credential), as a server would.
inline constexpr std::uint16_t kBadRequest = 400;

class ApiError {
public:
    struct SignedOut {
        friend bool operator==(const SignedOut&, const SignedOut&) = default;
    };
    struct Http {
        std::uint16_t status = 0;
        std::optional<std::string> code;
        std::string message;
        friend bool operator==(const Http&, const Http&) = default;
    };
    struct Network {
        std::string message;
        friend bool operator==(const Network&, const Network&) = default;
    };

    ApiError(SignedOut value) : value_(value) {}
    ApiError(Http value) : value_(std::move(value)) {}
    ApiError(Network value) : value_(std::move(value)) {}

    static ApiError signed_out() { return SignedOut{}; }
    static ApiError http(std::uint16_t status, std::optional<std::string> code, std::string message);
    static ApiError network(std::string message) { return Network{std::move(message)}; }

    bool is_signed_out() const { return std::holds_alternative<SignedOut>(value_); }
    bool is_network() const { return std::holds_alternative<Network>(value_); }
    // The HTTP variant, or null for the other two.
    const Http* as_http() const { return std::get_if<Http>(&value_); }
    // The HTTP status, or none for a missing session or a transport failure.
    std::optional<std::uint16_t> status() const;
    // The envelope's "code" of an HTTP failure; none otherwise.
    std::optional<std::string_view> code() const;

    // "signed out", "HTTP 404 NOT_FOUND: no such recording", "HTTP 500: boom", "network error: ...".
    std::string text() const;

    friend bool operator==(const ApiError&, const ApiError&) = default;

private:
    std::variant<SignedOut, Http, Network> value_;
};

template <typename T>
using ApiResult = Result<T, ApiError>;

}  // namespace tandrel::auth::api

template <>
struct fmt::formatter<tandrel::auth::api::ApiError> : fmt::formatter<std::string_view> {
    auto format(const tandrel::auth::api::ApiError& error, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
};
