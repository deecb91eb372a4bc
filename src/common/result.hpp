#pragma once

// Fallible operations answer a Result: a value, or an error. The error is an Error, a short human-readable
// text, unless a layer's callers decide by the kind of failure: then the layer names its own error type
// (`Result<T, auth::api::ApiError>`). Contexts are added on the way up ("could not write {}: <cause>").

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tandrel {

struct Error {
    std::string message;

    // "{context}: {message}", the way a caller names what it was doing when the cause happened.
    [[nodiscard]] Error context(std::string_view what) const {
        return Error{fmt::format("{}: {}", what, message)};
    }
    template <typename... Args>
    [[nodiscard]] Error context(fmt::format_string<Args...> format, Args&&... args) const {
        return context(std::string_view{fmt::format(format, std::forward<Args>(args)...)});
    }

    friend bool operator==(const Error&, const Error&) = default;
};

// Marks a new error on its way into a Result: `return fail("could not open {}", path);`
struct Failure {
    Error error;
};

template <typename... Args>
Failure fail(fmt::format_string<Args...> format, Args&&... args) {
    return Failure{Error{fmt::format(format, std::forward<Args>(args)...)}};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <typename U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Failure>) && (!std::is_same_v<std::remove_cvref_t<U>, E>)
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Failure failure)
        requires std::is_same_v<E, Error>
        : state_(std::in_place_index<1>, std::move(failure.error)) {}
    // An error that is already made goes up as it is, with a context if the caller has one to add:
    // `if (!read) return std::move(read).error();`, `return ApiError::signed_out();`.
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // The same failure with a context in front; a value passes through.
    template <typename... Args>
        requires std::is_same_v<E, Error>
    Result with_context(fmt::format_string<Args...> format, Args&&... args) && {
        if (has_value()) return std::move(*this);
        return error().context(std::string_view{fmt::format(format, std::forward<Args>(args)...)});
    }

private:
    std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(Failure failure)
        requires std::is_same_v<E, Error>
        : error_(std::move(failure.error)) {}
    Result(E error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const {}

    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

    template <typename... Args>
        requires std::is_same_v<E, Error>
    Result with_context(fmt::format_string<Args...> format, Args&&... args) && {
        if (has_value()) return std::move(*this);
        return error_->context(std::string_view{fmt::format(format, std::forward<Args>(args)...)});
    }

private:
    std::optional<E> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace tandrel

template <>
struct fmt::formatter<tandrel::Error> : fmt::formatter<std::string_view> {
    auto format(const tandrel::Error& error, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message, ctx);
    }
};
