#pragma once

// The service's answer envelope {"success", "data", "code", "error"} and its unwrapping into a payload.
//
//   ApiResult<Payload> payload = unwrap_envelope<Payload>(response);   // any JSON value (null if absent)
//   ApiResult<tokens::Tokens> tokens = unwrap_envelope<tokens::Tokens>(response);
//
// A payload type T is readable when `Result<T> decode_payload(std::type_identity<T>, const Payload&)` is
// declared beside T (it is found by argument-dependent lookup); a decoding error becomes HTTP "unexpected response shape: {reason}" with the answer's real status.

#include "auth/answer_reader.hpp"
#include "auth/api_error.hpp"
#include "auth/tokens.hpp"
#include "http/message.hpp"

#include <memory>
#include <type_traits>

namespace tandrel::auth::api {

// The "data" of an accepted answer. It keeps the whole parsed answer, so a record read from it can still
// refuse a member of its own that the service sent twice.
class Payload {
public:
    Payload(std::shared_ptr<const AnswerDocument> document, std::uint16_t status);

    // The answer's HTTP status (2xx), for errors about the payload's shape.
    std::uint16_t status() const { return status_; }

    // The value under "data"; JSON null when the answer had none.
    const nlohmann::json& json() const { return reader_.value(); }
    // Typed member access; every member read fails unless the value is an object.
    const MemberReader& object() const { return reader_; }

private:
    std::shared_ptr<const AnswerDocument> document_;
    MemberReader reader_;
    std::uint16_t status_;
};

inline Result<tokens::Tokens> decode_payload(std::type_identity<tokens::Tokens>, const Payload& payload) {
    return tokens::decode_tokens(payload.object());
}

// Steps shared by every instantiation: the accepted payload, or the envelope's failure.
ApiResult<Payload> accept_envelope(const http::Response& response);
// The error for a payload that is not of the expected shape.
ApiError unexpected_shape(const http::Response& response, const Error& reason);

template <typename T>
ApiResult<T> unwrap_envelope(const http::Response& response) {
    auto accepted = accept_envelope(response);
    if (!accepted) return std::move(accepted).error();
    if constexpr (std::is_same_v<T, Payload>) {
        return std::move(*accepted);
    } else {
        auto decoded = decode_payload(std::type_identity<T>{}, *accepted);
        if (!decoded) return unexpected_shape(response, decoded.error());
        return std::move(*decoded);
    }
}

}  // namespace tandrel::auth::api
