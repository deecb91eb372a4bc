#pragma once

// ApiError is what every exchange with the service can fail with: no session, an answer that is not a
// successful envelope, or no answer at all. ApiResult<T> carries either the value or that error.
//
//   ApiResult<Created> created = co_await create_recording(api, request);
//   if (!created) log(created.error().text());
//
// Callers classify with status()/code() (retry policy, upload outcomes) and show text().

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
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
class [[nodiscard]] ApiResult {
public:
    template <typename U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, ApiResult>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, ApiError>)
    ApiResult(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    ApiResult(ApiError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const ApiError& error() const& { return std::get<1>(state_); }
    ApiError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, ApiError> state_;
};

template <>
class [[nodiscard]] ApiResult<void> {
public:
    ApiResult() = default;
    ApiResult(ApiError error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const {}

    const ApiError& error() const& { return *error_; }
    ApiError&& error() && { return std::move(*error_); }

private:
    std::optional<ApiError> error_;
};

}  // namespace tandrel::auth::api

template <>
struct fmt::formatter<tandrel::auth::api::ApiError> : fmt::formatter<std::string_view> {
    auto format(const tandrel::auth::api::ApiError& error, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
};
