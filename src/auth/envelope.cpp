/*
 * Turns an HTTP answer into the payload under the root's "data" or into an error. The body is
 * parsed first; the envelope is then accepted only if "success" and the status agree, and
 * otherwise becomes an HTTP error with the answer's own status. The payload shares ownership of
 * the parsed document, because its reader only refers into it.
 */
#include "auth/envelope.hpp"

#include "common/json_parse.hpp"

namespace tandrel::auth::api {

// The reader is made through document_, which therefore has to be initialised before it.
Payload::Payload(std::shared_ptr<const AnswerDocument> document, std::uint16_t status)
    : document_(std::move(document)), reader_(document_->member_reader("data")), status_(status) {}

ApiResult<Payload> accept_envelope(const http::Response& response) {
    const std::uint16_t status = response.status;
    auto parsed = AnswerDocument::parse(response.body);
    if (!parsed) {
        // An answer nested deeper than any answer of the service is refused unread, and says so; text that
        // is not JSON at all is told by its status line.
        if (json::is_nesting_refusal(parsed.error())) return unexpected_shape(response, parsed.error());
        return ApiError::http(status, std::nullopt, http::status_text(status));
    }
    auto document = std::make_shared<const AnswerDocument>(std::move(*parsed));

    const nlohmann::json& root = document->root();
    const auto member = [&](const char* key) -> const nlohmann::json* {
        if (!root.is_object()) return nullptr;
        auto found = root.find(key);
        return found == root.end() ? nullptr : &*found;
    };

    // A "success" given twice is no clear success.
    const nlohmann::json* success = member("success");
    const bool succeeded = success != nullptr && success->is_boolean() && success->get<bool>() &&
                           !document->duplicated(root, "success");
    // Both are needed: a 200 with "success" false ends as an error of status 200, and a 500 with
    // "success" true as one of status 500.
    if (succeeded && status >= 200 && status <= 299) {
        if (document->duplicated(root, "data")) {
            return unexpected_shape(response, Error{"duplicate key \"data\""});
        }
        // An absent "data" is accepted too; the payload then reads a JSON null.
        return Payload(std::move(document), status);
    }

    std::optional<std::string> code;
    if (const nlohmann::json* value = member("code"); value != nullptr && value->is_string()) {
        code = value->get<std::string>();
    }
    // The status text stands unless "error" is a string; an "error" or "code" of another type is
    // passed over.
    std::string message = http::status_text(status);
    if (const nlohmann::json* value = member("error"); value != nullptr && value->is_string()) {
        message = value->get<std::string>();
    }
    return ApiError::http(status, std::move(code), std::move(message));
}

ApiError unexpected_shape(const http::Response& response, const Error& reason) {
    return ApiError::http(response.status, std::nullopt, "unexpected response shape: " + reason.message);
}

}  // namespace tandrel::auth::api
