#pragma once

// What one HTTP exchange sends and receives. A Request names an absolute http:// or https:// address; its
// body is a shared, immutable buffer so that the same bytes (an 8 MiB part) can be sent again after a token
// refresh without a copy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::http {

enum class Method { Get, Head, Post, Put, Patch, Delete };

// "GET", "POST", ...
std::string_view method_name(Method method);

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

// Bytes held once and shared by every attempt that sends them.
using Body = std::shared_ptr<const std::string>;
inline Body make_body(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

struct Request {
    Method method = Method::Get;
    std::string url;              // absolute address; only http and https are accepted
    std::vector<Header> headers;  // sent as given, after Host and User-Agent (a given one replaces those)
    Body body;                    // null: no body (POST/PUT/PATCH then send "Content-Length: 0")

    // Limit on the whole exchange (connect, send, answer); none waits as long as bytes keep moving.
    std::optional<std::chrono::nanoseconds> time_limit;
    // No byte sent or received for this long ends the exchange as a network error; none takes the
    // client's default (120 s).
    std::optional<std::chrono::nanoseconds> idle_limit;
    // The longest answer body this request may bring; none takes the client's default. The exchange ends as
    // an error as soon as the answer's Content-Length, or the bytes that have come, pass it, so a request
    // never holds more than its kind of answer can be. The framing around the body is bounded with it
    // (see http/client.hpp).
    std::optional<std::size_t> body_limit;
};

struct Response {
    std::uint16_t status = 0;
    std::string reason;           // the peer's reason phrase, as sent
    std::vector<Header> headers;  // as received, in order
    std::string body;             // the whole body, already de-chunked

    // The first header with this name, compared without regard to letter case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// "404 Not Found": the status and its standard reason phrase; only the number for a status without one.
std::string status_text(std::uint16_t status);

}  // namespace tandrel::http
