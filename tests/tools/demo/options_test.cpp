#include "options.hpp"

#include <gtest/gtest.h>

namespace tandrel::demo {
namespace {

using records::RecordingKind;

TEST(DemoOptions, DefaultsRecordOneHundredSecondsOfVideoOnTheLocalService) {
    auto options = parse_options({});
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_EQ(options->seconds, 100);
    EXPECT_EQ(options->kind, records::RecordingKind::Video);
    EXPECT_FALSE(options->service);
    EXPECT_FALSE(options->keep);
}

TEST(DemoOptions, ReadsEveryOption) {
    auto options = parse_options({"--seconds", "2.5", "--kind", "audio", "--keep", "out", "--service",
                                  "https://example.test/api", "--access-token", "a", "--refresh-token", "r"});
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_EQ(options->seconds, 2.5);
    EXPECT_EQ(options->kind, records::RecordingKind::Audio);
    EXPECT_EQ(options->keep, std::filesystem::path("out"));
    ASSERT_TRUE(options->service);
    EXPECT_EQ(options->service->base_url, "https://example.test/api");
    EXPECT_EQ(options->service->access_token, "a");
    EXPECT_EQ(options->service->refresh_token, "r");
}

TEST(DemoOptions, RefusesBadInputWithAClearReason) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"--seconds"}, "--seconds needs a value"},
        {{"--seconds", "ten"}, "--seconds needs a number of seconds, not \"ten\""},
        {{"--seconds", "5s"}, "not \"5s\""},
        {{"--seconds", "nan"}, "not \"nan\""},
        {{"--seconds", "0"}, "between 0.1 and"},
        {{"--seconds", "-3"}, "between 0.1 and"},
        {{"--seconds", "21601"}, "between 0.1 and"},
        {{"--seconds", "1", "--seconds", "2"}, "--seconds is given twice"},
        {{"--kind", "screen"}, "--kind is \"video\" or \"audio\", not \"screen\""},
        {{"--keep", ""}, "--keep needs a folder"},
        {{"--verbose"}, "unknown option \"--verbose\""},
        {{"--service", "http://127.0.0.1:9/api"}, "go together"},
        {{"--access-token", "a", "--refresh-token", "r"}, "go together"},
        // The session would travel in the clear to another machine.
        {{"--service", "http://192.0.2.7/api", "--access-token", "a", "--refresh-token", "r"}, "must be an https"},
        {{"--service", "ftp://127.0.0.1/api", "--access-token", "a", "--refresh-token", "r"}, "must be an https"},
        {{"--service", "http://127.0.0.1:9/api", "--access-token", "", "--refresh-token", "r"}, "must not be empty"},
    };
    for (const auto& c : cases) {
        auto options = parse_options(c.arguments);
        ASSERT_FALSE(options) << c.reason;
        EXPECT_NE(options.error().message.find(c.reason), std::string::npos)
            << "got: " << options.error().message << "\nwanted: " << c.reason;
    }
}

TEST(DemoOptions, AcceptsPlainHttpOnlyOnThisMachine) {
    for (const char* url : {"http://127.0.0.1:8080/api", "http://localhost:8080/api", "https://service.test/api"}) {
        auto options = parse_options({"--service", url, "--access-token", "a", "--refresh-token", "r"});
        EXPECT_TRUE(options) << url << ": " << options.error().message;
    }
}

}  // namespace
}  // namespace tandrel::demo
