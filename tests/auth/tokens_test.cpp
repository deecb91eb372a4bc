// The session's stored text. The stores themselves are tested where they live: the keychain store against a
// private Secret Service, the in-memory one through the tests that lean on it.

#include "auth/tokens.hpp"

#include <gtest/gtest.h>

namespace tandrel::auth::tokens {
namespace {

TEST(TokensText, IsCompactWithTheAccessTokenFirst) {
    auto text = to_json_text(Tokens{"A", "R"});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"accessToken":"A","refreshToken":"R"})");
    // The two keys with their quotes take 13 and 14 characters, the two values 3 each, and the
    // braces, colons and comma 5, which makes 38.
    EXPECT_EQ(text->size(), 38u);

    auto escaped = to_json_text(Tokens{"a\"b\\c", "line\nnext"});
    ASSERT_TRUE(escaped);
    EXPECT_EQ(*escaped, R"({"accessToken":"a\"b\\c","refreshToken":"line\nnext"})");
    // Reading the escaped text back must give the same quote, backslash and newline that went in.
    EXPECT_EQ(parse_tokens(*escaped).value(), (Tokens{"a\"b\\c", "line\nnext"}));
}

TEST(TokensText, InvalidUtf8IsRefusedWithoutQuotingIt) {
    // The bytes 0xff and 0xfe never occur in UTF-8. The readable start, "bad", stands for the part
    // of a token that an error message must not repeat.
    auto text = to_json_text(Tokens{"ok", std::string("bad\xff\xfe")});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message.find("bad"), std::string::npos);
}

TEST(TokensText, ReadingRules) {
    struct Case {
        const char* text;
        bool readable;
        // Text the error must contain, here the key at fault. An empty string is found in any
        // message, so those cases check only that reading fails.
        const char* error_part;
    };
    // Key order and unknown keys do not matter, but a missing, null, non-string or repeated token
    // key makes the text unreadable.
    for (const Case& c : {
             Case{R"({"refreshToken":"r","accessToken":"a"})", true, ""},
             Case{R"({"accessToken":"a","refreshToken":"r","expiresIn":3600})", true, ""},
             Case{R"({"accessToken":"a"})", false, "refreshToken"},
             Case{R"({"accessToken":"a","refreshToken":null})", false, "refreshToken"},
             Case{R"({"accessToken":"a","refreshToken":7})", false, "refreshToken"},
             Case{R"({"accessToken":"a","accessToken":"b","refreshToken":"r"})", false, "accessToken"},
             Case{"", false, ""},
             Case{"[]", false, ""},
             Case{R"("a")", false, ""},
         }) {
        auto tokens = parse_tokens(c.text);
        EXPECT_EQ(tokens.has_value(), c.readable) << c.text;
        if (!tokens) {
            EXPECT_NE(tokens.error().message.find(c.error_part), std::string::npos) << c.text;
        }
    }
}

}  // namespace
}  // namespace tandrel::auth::tokens
