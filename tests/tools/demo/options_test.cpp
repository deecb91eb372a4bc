/*
 * Checks how the demo's command line becomes options. Each test hands parse_options a list of
 * arguments and gets back either filled-in options or an error whose message gives the reason. The
 * tests cover an empty list, a full set of options and a table of refused inputs.
 */
#include "options.hpp"

#include <gtest/gtest.h>

namespace tandrel::demo {
namespace {

using records::RecordingKind;

TEST(DemoOptions, DefaultsRecordAMinuteOfVideoHeadless) {
    // With no arguments, whatever the result holds comes from the defaults, so a changed default
    // shows up here.
    auto options = parse_options({});
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_EQ(options->scenario, Scenario::zoom);
    EXPECT_EQ(options->seconds, 60);
    EXPECT_EQ(options->kind, records::RecordingKind::Video);
    EXPECT_FALSE(options->gui);
    EXPECT_FALSE(options->keep);
}

TEST(DemoOptions, ReadsEveryOption) {
    auto options = parse_options({"--seconds", "2.5", "--gui", "--kind", "audio", "--keep", "out"});
    ASSERT_TRUE(options) << options.error().message;
    // 2.5 has an exact binary form, so comparing with plain equality holds.
    EXPECT_EQ(options->seconds, 2.5);
    EXPECT_EQ(options->kind, records::RecordingKind::Audio);
    EXPECT_EQ(options->keep, std::filesystem::path("out"));
    EXPECT_TRUE(options->gui);

    // The meet scenario is accepted with video; the refusal table below covers the same scenario
    // with audio.
    auto meeting = parse_options({"--scenario", "meet", "--kind", "video"});
    ASSERT_TRUE(meeting) << meeting.error().message;
    EXPECT_EQ(meeting->scenario, Scenario::meet);
}

TEST(DemoOptions, RefusesBadInputWithAClearReason) {
    struct Case {
        std::vector<std::string> arguments;
        // A piece of the message, not all of it: "between 0.1 and" leaves the upper limit open.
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
        {{"--scenario", "teams"}, "--scenario is \"zoom\" or \"meet\", not \"teams\""},
        {{"--scenario", "meet", "--kind", "audio"}, "--kind audio does not go with it"},
        {{"--scenario", "meet", "--scenario", "zoom"}, "--scenario is given twice"},
        {{"--keep", ""}, "--keep needs a folder"},
        {{"--verbose"}, "unknown option \"--verbose\""},
        {{"--gui", "--gui"}, "--gui is given twice"},
        // The program talks only to the service its build names.
        {{"--service", "http://127.0.0.1:9/api"}, "unknown option \"--service\""},
    };
    for (const auto& c : cases) {
        auto options = parse_options(c.arguments);
        // An assertion, because the next line reads the error, which only a refused parse has. The
        // first accepted case therefore ends the loop.
        ASSERT_FALSE(options) << c.reason;
        EXPECT_NE(options.error().message.find(c.reason), std::string::npos)
            << "got: " << options.error().message << "\nwanted: " << c.reason;
    }
}

}  // namespace
}  // namespace tandrel::demo
