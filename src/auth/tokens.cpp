/*
 * Turns a session into JSON text and back. parse_tokens only parses the text and leaves the keys
 * to decode_tokens, which callers also use on service answers, so stored sessions and answers obey
 * one set of rules.
 */
#include "auth/tokens.hpp"

#include "auth/answer_reader.hpp"

#include <nlohmann/json.hpp>

namespace tandrel::auth::tokens {

Result<std::string> to_json_text(const Tokens& tokens) {
    // ordered_json keeps insertion order, so the two assignments below fix the order of the keys.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["accessToken"] = tokens.access_token;
    object["refreshToken"] = tokens.refresh_token;
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        // The library's message would quote the offending bytes.
        return fail("the session is not valid UTF-8 text");
    }
}

Result<Tokens> decode_tokens(const api::MemberReader& object) {
    // A value that is not an object is refused here, before any key is looked up.
    if (auto shape = object.expect_object(); !shape) return shape.error();
    auto access = object.required_string("accessToken");
    if (!access) return access.error();
    auto refresh = object.required_string("refreshToken");
    if (!refresh) return refresh.error();
    return Tokens{std::move(*access), std::move(*refresh)};
}

Result<Tokens> parse_tokens(std::string_view text) {
    auto document = api::AnswerDocument::parse(text);
    if (!document) return std::move(document).error();
    // The document stays alive while its reader is used; the returned Tokens own their strings.
    return decode_tokens(document->root_reader());
}

}  // namespace tandrel::auth::tokens
