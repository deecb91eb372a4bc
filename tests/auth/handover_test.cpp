// The hand-over scripts: which origins may receive the session, the origin each page address has, and the
// values written into the scripts as JSON string literals (quotes, backslashes, line breaks and non-ASCII
// escaped; text that is not UTF-8 as the empty literal). The scripts running in a real page are checked in
// the main window's page tests.

#include "auth/handover.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::auth::sign_in {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Handover, OriginsThatMayReceiveTheSession) {
    struct Case {
        std::string address;
        std::optional<std::string> origin;  // none: refused
    };
    const std::vector<Case> cases = {
        {"https://app.tandrel.cloud/app", "https://app.tandrel.cloud"},
        {"HTTPS://App.Tandrel.Cloud:443/app?x=1#top", "https://app.tandrel.cloud"},
        {"https://app.tandrel.cloud:8443/app", "https://app.tandrel.cloud:8443"},
        {"http://127.0.0.1:5173/app", "http://127.0.0.1:5173"},
        {"http://localhost/app", "http://localhost"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://app.tandrel.cloud/app", std::nullopt},  // clear text beyond loopback
        {"http://127.0.0.2/app", std::nullopt},
        {"ftp://app.tandrel.cloud/", std::nullopt},
        {"about:blank", std::nullopt},                   // no host at all
        {"file:///home/user/page.html", std::nullopt},
        {"not an address", std::nullopt},
    };
    for (const auto& c : cases) {
        auto origin = secure_origin(c.address);
        if (c.origin) {
            ASSERT_TRUE(origin) << c.address << ": " << origin.error().message;
            EXPECT_EQ(origin->text, *c.origin) << c.address;
        } else {
            EXPECT_FALSE(origin) << c.address;
        }
    }
    EXPECT_EQ(origin_of("http://app.tandrel.cloud:80/x")->text, "http://app.tandrel.cloud");
}

TEST(Handover, ValuesAreJsonLiteralsWhateverTheyHold) {
    const tokens::Tokens tokens{"a\"b\\c\n</script>", "r\u00e9fresh\u2028"};
    const WebOrigin origin{"https://we\"ird\\host"};
    for (const auto& script : {token_injection_script(tokens, origin),
                               window_session_injection_script(tokens, origin, "id\"\\")}) {
        EXPECT_THAT(script, HasSubstr(R"("a\"b\\c\n</script>")"));
        EXPECT_THAT(script, HasSubstr(R"("r\u00e9fresh\u2028")"));
        EXPECT_THAT(script, HasSubstr(R"(location.origin === "https://we\"ird\\host")"));
        EXPECT_THAT(script, Not(HasSubstr("\n")));
        // ASCII only: no raw line separators or other characters a script could read differently.
        for (unsigned char c : script) EXPECT_LT(c, 0x80);
    }
    EXPECT_THAT(window_session_injection_script(tokens, origin, "id\"\\"), HasSubstr(R"("id\"\\")"));
}

TEST(Handover, TheScriptsWriteOnlyWhatTheirPartsSay) {
    const WebOrigin origin{"https://app.tandrel.cloud"};
    EXPECT_EQ(token_injection_script({"A", "R"}, origin),
              R"(if (location.origin === "https://app.tandrel.cloud") { localStorage.setItem("accessToken", "A"); )"
              R"(localStorage.setItem("refreshToken", "R"); })");
    EXPECT_EQ(window_session_injection_script({"A", "R"}, origin, "0f7c"),
              R"(if (location.origin === "https://app.tandrel.cloud" && sessionStorage.getItem("tandrel.desktop.window") )"
              R"(!== "0f7c") { sessionStorage.setItem("tandrel.desktop.window", "0f7c"); )"
              R"(localStorage.setItem("accessToken", "A"); localStorage.setItem("refreshToken", "R"); })");
}

TEST(Handover, TextThatIsNotUtf8BecomesTheEmptyLiteral) {
    EXPECT_EQ(script_literal(std::string("bad\xff")), "\"\"");
    EXPECT_THAT(token_injection_script({std::string("\xc3\x28"), "R"}, WebOrigin{"https://a.example"}),
                HasSubstr(R"(localStorage.setItem("accessToken", ""))"));
}

}  // namespace
}  // namespace tandrel::auth::sign_in
