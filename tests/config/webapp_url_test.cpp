/*
 * Pins how webapp_url() turns one environment variable into an address. The fixture keeps the
 * variable's earlier value, each case sets or clears it, and the result is compared with either
 * the built-in default or a cleaned-up text. The variable belongs to the whole process, so the
 * cases share it and rely on the fixture to put it back.
 */
#include "config/webapp_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tandrel::config {
namespace {

// The function's whole job is to read this variable, so each case sets it and the previous value comes
// back afterwards.
class WebappUrl : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because a later setenv may invalidate the pointer getenv returned.
        if (const char* value = std::getenv(VARIABLE)) saved_ = value;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv(VARIABLE, saved_->c_str(), 1);
        } else {
            ::unsetenv(VARIABLE);
        }
    }
    static void set(const std::string& value) { ::setenv(VARIABLE, value.c_str(), 1); }

    static constexpr const char* VARIABLE = "TANDREL_WEBAPP_URL";
    // Empty means the variable was unset, which TearDown restores differently from a variable set
    // to an empty string.
    std::optional<std::string> saved_;
};

TEST_F(WebappUrl, BuiltInDefaultHasTheFixedForm) {
    const std::string_view url = DEFAULT_WEBAPP_URL;
    EXPECT_EQ(url.substr(0, 8), "https://");
    // A default shorter than four characters would wrap the subtraction, and substr would throw.
    EXPECT_EQ(url.substr(url.size() - 4), "/app");
}

TEST_F(WebappUrl, FallsBackToTheDefault) {
    ::unsetenv(VARIABLE);
    // Being unset needs its own check, since the table below can only set values.
    EXPECT_EQ(webapp_url(), DEFAULT_WEBAPP_URL) << "unset";

    const struct {
        std::string value;
        const char* what;
    } cases[] = {
        {"", "empty"},
        {" \t\r\n", "only ascii white space"},
        {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", "only Unicode white space"},
        {"/", "one slash"},
        {"///", "only slashes"},
        {" // ", "slashes inside white space"},
        {"https://example.test/app\xff", "not valid UTF-8"},
        {"\xc0\xaf", "overlong encoding"},
    };
    for (const auto& c : cases) {
        set(c.value);
        EXPECT_EQ(webapp_url(), DEFAULT_WEBAPP_URL) << c.what;
    }
}

TEST_F(WebappUrl, TrimsWhiteSpaceThenEveryTrailingSlash) {
    const struct {
        std::string value;
        const char* expected;
        const char* what;
    } cases[] = {
        {"http://localhost:5173/app", "http://localhost:5173/app", "as given"},
        {"  http://localhost:5173/app///\n", "http://localhost:5173/app", "blanks around, several slashes"},
        {"\xe3\x80\x80https://x.test/\xc2\x85", "https://x.test", "Unicode white space at both ends"},
        {"\xe2\x80\x8bhttps://x.test", "\xe2\x80\x8bhttps://x.test", "zero width space is not white space"},
        {"https://x.test/ /", "https://x.test/ ", "white space between the last slashes survives"},
        {"https://x.test/\t/ ", "https://x.test/\t", "trimmed once, before the slashes"},
        {"not an address", "not an address", "not checked as an address"},
        {"https://other.example/caf\xc3\xa9/", "https://other.example/caf\xc3\xa9", "any host, any text"},
    };
    for (const auto& c : cases) {
        set(c.value);
        EXPECT_EQ(webapp_url(), c.expected) << c.what;
    }
}

// A value cached at the first call would still give the first address after the second set.
TEST_F(WebappUrl, ReadsTheVariableAtEveryCall) {
    set("https://first.test");
    EXPECT_EQ(webapp_url(), "https://first.test");
    set("https://second.test/");
    EXPECT_EQ(webapp_url(), "https://second.test");
    ::unsetenv(VARIABLE);
    EXPECT_EQ(webapp_url(), DEFAULT_WEBAPP_URL);
}

}  // namespace
}  // namespace tandrel::config
