/*
 * Checks who may call which command, in two steps: whether an address fits a pattern, and whether
 * a table entry covers a command, a window label and the origin of the page. Patterns and tables
 * are both built by functions that can refuse their input, so the tests look at that result before
 * they ask for a match or a permission. A table entry pairs a context, local pages or one address
 * pattern, with window labels, and a command may have several entries.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

namespace tandrel::shell {
namespace {

struct PatternCase {
    const char* pattern;
    const char* url;
    bool matches;
};

class UrlPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(UrlPatternTest, MatchesOnlyTheNamedHostSchemeAndPort) {
    auto pattern = UrlPattern::parse(GetParam().pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error().message;
    EXPECT_EQ(pattern->matches(GetParam().url), GetParam().matches) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, UrlPatternTest,
    ::testing::Values(
        PatternCase{"https://app.tandrel.cloud/*", "https://app.tandrel.cloud/app", true},
        PatternCase{"https://app.tandrel.cloud/*", "https://app.tandrel.cloud", true},
        PatternCase{"https://app.tandrel.cloud/*", "https://APP.Tandrel.Cloud/app/x?y=1#z", true},
        PatternCase{"https://app.tandrel.cloud/*", "https://app.tandrel.cloud:443/app", true},
        PatternCase{"https://app.tandrel.cloud/*", "https://app.tandrel.cloud:8443/app", false},
        PatternCase{"https://app.tandrel.cloud/*", "http://app.tandrel.cloud/app", false},
        PatternCase{"https://app.tandrel.cloud/*", "https://app.tandrel.cloud.evil.example/app", false},
        PatternCase{"https://app.tandrel.cloud/*", "https://evil.example/app.tandrel.cloud/", false},
        PatternCase{"https://app.tandrel.cloud/*", "https://app.tandrel.cloud@evil.example/app", false},
        PatternCase{"https://app.tandrel.cloud/*", "https://xapp.tandrel.cloud/app", false},
        PatternCase{"https://app.tandrel.cloud/*", "tandrel://localhost/index.html", false},
        PatternCase{"https://app.tandrel.cloud/*", "not an address", false},
        PatternCase{"https://app.tandrel.cloud/app/*", "https://app.tandrel.cloud/other", false},
        PatternCase{"http://localhost:5173/*", "http://localhost:5173/", true},
        PatternCase{"http://localhost:5173/*", "http://localhost:5174/", false},
        PatternCase{"http://localhost:5173/*", "http://localhost/", false}));

TEST(UrlPattern, RefusesPatternsWithoutAWrittenOutHost) {
    // In turn: no scheme, a wildcard in the host, an empty host, and a port that is not a number.
    for (const char* bad : {"app.tandrel.cloud/*", "https://*.tandrel.cloud/*", "https:///x", "https://a:x/"}) {
        EXPECT_FALSE(UrlPattern::parse(bad).has_value()) << bad;
    }
}

TEST(Acl, AllowsOnlyListedWindowsFromTheirOwnContexts) {
    // In a context, true stands for local pages and needs no pattern; false goes with the pattern
    // that a remote page's address must fit.
    auto acl = Acl::build({
        {"both", {{{true, {}}, {"main"}}, {{false, "https://app.tandrel.cloud/*"}, {"main"}}}},
        {"local_only", {{{true, {}}, {"nub", "prompt"}}}},
    });
    ASSERT_TRUE(acl.has_value());
    PageOrigin local{true, "tandrel://localhost/nub.html"};
    PageOrigin web{false, "https://app.tandrel.cloud/app"};
    PageOrigin other{false, "https://evil.example/"};
    // A remote page whose address looks like local content is still remote.
    PageOrigin fake_local{false, "tandrel://localhost/index.html"};

    EXPECT_TRUE(acl->allows("both", "main", local));
    EXPECT_TRUE(acl->allows("both", "main", web));
    EXPECT_FALSE(acl->allows("both", "main", other));
    EXPECT_FALSE(acl->allows("both", "nub", local));
    EXPECT_TRUE(acl->allows("local_only", "prompt", local));
    EXPECT_FALSE(acl->allows("local_only", "prompt", web));
    // The local flag decides, not the text of the address.
    EXPECT_FALSE(acl->allows("local_only", "nub", fake_local));
    EXPECT_FALSE(acl->allows("unknown", "main", local));
}

TEST(Acl, RefusesATableThatListsACommandTwice) {
    // The two entries name different windows. The build refuses them instead of merging them or
    // letting one win.
    auto acl = Acl::build({{"x", {{{true, {}}, {"main"}}}}, {"x", {{{true, {}}, {"nub"}}}}});
    ASSERT_FALSE(acl.has_value());
    EXPECT_EQ(acl.error().message, "the command x is listed twice in the permission table");
}

}  // namespace
}  // namespace tandrel::shell
