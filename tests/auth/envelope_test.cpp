// Unwrapping the service's answers: which answers count, and what the failures say.

#include "auth/envelope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tandrel::auth::api {
namespace {

// Sets only the status and the body, so whatever the tests see comes from these two and the
// defaults of the response.
http::Response answer(std::uint16_t status, std::string body) {
    http::Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// One refused answer and the three things expected of its error. `code` is empty when the answer
// gives no usable one, `message` is the envelope's error text or else the status line, and `text`
// joins status, code and message, as in "HTTP 200 NOPE: no way".
struct FailureCase {
    const char* name;
    std::uint16_t status;
    const char* body;
    std::optional<std::string> code;
    std::string message;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class EnvelopeFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EnvelopeFailures, BecomeHttpErrorsWithTheEnvelopesTexts) {
    const FailureCase& c = GetParam();
    auto result = unwrap_envelope<Payload>(answer(c.status, c.body));
    ASSERT_FALSE(result);
    const ApiError::Http* http = result.error().as_http();
    // Fatal, because the next lines read through the pointer.
    ASSERT_NE(http, nullptr) << result.error().text();
    EXPECT_EQ(http->status, c.status);
    EXPECT_EQ(http->code, c.code);
    EXPECT_EQ(http->message, c.message);
    EXPECT_EQ(result.error().text(), c.text);
}

// Without a usable error text the message falls back to the status and its reason phrase, so code
// NOPE alone with 200 reads "HTTP 200 NOPE: 200 OK", and 590, which has no known phrase, reads
// just "590". A code that is not a string counts as absent while the error text beside it is still
// used: 409 with code 7 gives "HTTP 409: taken". A repeated "success" is refused even though its
// last value is true, so a parser that simply keeps the last value is not enough.
INSTANTIATE_TEST_SUITE_P(
    Answers, EnvelopeFailures,
    ::testing::Values(
        FailureCase{"not_json_with_200", 200, "<html>oops</html>", std::nullopt, "200 OK", "HTTP 200: 200 OK"},
        FailureCase{"json_then_garbage", 200, R"({"success":true} x)", std::nullopt, "200 OK", "HTTP 200: 200 OK"},
        FailureCase{"empty_body_502", 502, "", std::nullopt, "502 Bad Gateway", "HTTP 502: 502 Bad Gateway"},
        FailureCase{"refused_with_code_and_error", 200, R"({"success":false,"code":"NOPE","error":"no way"})",
                    "NOPE", "no way", "HTTP 200 NOPE: no way"},
        FailureCase{"code_without_error", 200, R"({"success":false,"code":"NOPE"})", "NOPE", "200 OK",
                    "HTTP 200 NOPE: 200 OK"},
        FailureCase{"error_without_code", 500, R"({"success":false,"error":"boom"})", std::nullopt, "boom",
                    "HTTP 500: boom"},
        FailureCase{"success_with_404", 404, R"({"success":true,"data":{}})", std::nullopt, "404 Not Found",
                    "HTTP 404: 404 Not Found"},
        FailureCase{"success_with_300", 300, R"({"success":true,"data":1})", std::nullopt, "300 Multiple Choices",
                    "HTTP 300: 300 Multiple Choices"},
        FailureCase{"success_as_text", 200, R"({"success":"true","data":1})", std::nullopt, "200 OK",
                    "HTTP 200: 200 OK"},
        FailureCase{"success_given_twice", 200, R"({"success":false,"success":true,"data":1})", std::nullopt,
                    "200 OK", "HTTP 200: 200 OK"},
        FailureCase{"code_of_wrong_type", 409, R"({"success":false,"code":7,"error":"taken"})", std::nullopt,
                    "taken", "HTTP 409: taken"},
        FailureCase{"not_an_object", 200, R"([true])", std::nullopt, "200 OK", "HTTP 200: 200 OK"},
        FailureCase{"unknown_status_not_json", 590, "x", std::nullopt, "590", "HTTP 590: 590"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Envelope, AcceptsOnlySuccessTrueWithA2xxStatus) {
    // 200 and 299 are the two ends of the accepted range; the failure table holds 300, the first
    // status past it.
    for (std::uint16_t status : {200, 201, 204, 299}) {
        // The blanks around the object must be tolerated, whereas other text after it, as in the
        // json_then_garbage row, makes the answer unreadable.
        auto result = unwrap_envelope<Payload>(answer(status, R"( {"success":true,"data":{"n":1}} )"));
        ASSERT_TRUE(result) << status << ": " << result.error().text();
        EXPECT_EQ(result->json(), nlohmann::json({{"n", 1}}));
        EXPECT_EQ(result->status(), status);
    }
}

// The same body gives two outcomes because the requested type decides: a Payload can hold null,
// but a Tokens record needs its members.
TEST(Envelope, MissingDataIsNullForAValueButUnreadableAsTokens) {
    auto value = unwrap_envelope<Payload>(answer(200, R"({"success":true})"));
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->json().is_null());

    auto tokens = unwrap_envelope<tokens::Tokens>(answer(200, R"({"success":true})"));
    ASSERT_FALSE(tokens);
    ASSERT_NE(tokens.error().as_http(), nullptr);
    // The envelope itself was accepted here, so the error keeps the status 200 and has no code;
    // only the message tells that reading the data failed.
    EXPECT_EQ(tokens.error().as_http()->status, 200);
    EXPECT_EQ(tokens.error().code(), std::nullopt);
    EXPECT_TRUE(tokens.error().as_http()->message.starts_with("unexpected response shape: "))
        << tokens.error().text();
}

TEST(Envelope, TokensComeOnlyFromData) {
    // The "extra" member shows that names the record does not know are skipped and do not spoil
    // it.
    auto good = unwrap_envelope<tokens::Tokens>(
        answer(200, R"({"success":true,"data":{"accessToken":"a1","refreshToken":"r1","extra":[1]}})"));
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(*good, (tokens::Tokens{"a1", "r1"}));

    // An answer whose tokens sit beside "data" instead of inside it is never taken as a session.
    auto beside = unwrap_envelope<tokens::Tokens>(
        answer(200, R"({"success":true,"accessToken":"a1","refreshToken":"r1"})"));
    EXPECT_FALSE(beside);
}

// A repeat counts only when it is directly inside the object being read and its name is one the
// record reads. Taking either value silently would leave it open which token the session uses, so
// the whole record is refused.
TEST(Envelope, AMemberGivenTwiceInsideDataMakesTheRecordUnreadable) {
    auto twice = unwrap_envelope<tokens::Tokens>(answer(
        200, R"({"success":true,"data":{"accessToken":"secret-1","accessToken":"secret-2","refreshToken":"r"}})"));
    ASSERT_FALSE(twice);
    const std::string text = twice.error().text();
    EXPECT_NE(text.find("unexpected response shape: "), std::string::npos) << text;
    // The member's name may appear in the text, while its values may not. Both values start with
    // "secret-", so the one search below covers the first and the second.
    EXPECT_NE(text.find("accessToken"), std::string::npos) << text;
    // The texts of errors never carry what the service sent as a value.
    EXPECT_EQ(text.find("secret-"), std::string::npos) << text;

    // A repeated member the record does not name is ignored.
    auto unnamed = unwrap_envelope<tokens::Tokens>(
        answer(200, R"({"success":true,"data":{"x":1,"x":2,"accessToken":"a","refreshToken":"r"}})"));
    EXPECT_TRUE(unnamed);
    // So is one of another object, even under a name the record reads: inside "data", or in a value that
    // was itself given twice and replaced before "data" was read.
    for (const char* body :
         {R"({"success":true,"data":{"inner":{"accessToken":"1","accessToken":"2"},"accessToken":"a","refreshToken":"r"}})",
          R"({"success":true,"x":{"accessToken":"1","accessToken":"2"},"x":0,"data":{"accessToken":"a","refreshToken":"r"}})"}) {
        auto elsewhere = unwrap_envelope<tokens::Tokens>(answer(200, body));
        EXPECT_TRUE(elsewhere) << body << ": " << elsewhere.error().text();
    }
}

}  // namespace
}  // namespace tandrel::auth::api
