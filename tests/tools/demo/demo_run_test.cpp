// Runs tandrel-demo as a user would, on a short call, and checks the end result: the exit status, the views
// the program showed, equal checksums and a kept file that the machine's own tools read.

#include "file_checks.hpp"
#include "run_program.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tandrel::demo {
namespace {

// The 64 hex digits printed after `label` and blanks; empty when there are none.
std::string sum_after(const std::string& report, const std::string& label) {
    auto at = report.find(label);
    if (at == std::string::npos) return {};
    at = report.find_first_not_of(' ', at + label.size());
    if (at == std::string::npos) return {};
    const auto sum = report.substr(at, 64);
    if (sum.size() != 64 || sum.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
    return sum;
}

// The seconds printed after `label`, as the report gives them; none when the label is missing.
std::optional<double> seconds_after(const std::string& report, const std::string& label) {
    const auto at = report.find(label);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(report.c_str() + at + label.size(), nullptr);
}

struct KindCase {
    const char* kind;
    std::vector<std::string> codecs;
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.kind; }

class DemoRun : public ::testing::TestWithParam<KindCase> {};

TEST_P(DemoRun, RecordsUploadsAndAssemblesAShortCall) {
    testing::TempDir dir;
    const auto keep = dir / "kept";
    auto run = run_program({TANDREL_DEMO_PROGRAM, "--seconds", "5", "--kind", GetParam().kind, "--keep", keep.string()}, Echo::on);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->out << run->err;

    // Both sums printed, and equal.
    const auto local = sum_after(run->out, "sha-256    local");
    const auto service = sum_after(run->out, "\n             service");
    ASSERT_FALSE(local.empty()) << run->out;
    EXPECT_EQ(local, service) << run->out;
    EXPECT_NE(run->out.find(service + "  equal"), std::string::npos) << run->out;
    // Five seconds of media stay far below one 8 MiB part: the whole file goes up as the last part.
    EXPECT_NE(run->out.find("; 1 part in all"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("finalized as meeting"), std::string::npos) << run->out;
    // Offered by detection, then the countdown after the call let go of the microphone, then the outcome.
    for (const char* shown : {"detected Zoom (us.zoom.xos)", "countdown ", "message saved", "Record Zoom |",
                              "Recording Zoom | Stop recording |"}) {
        EXPECT_NE(run->out.find(shown), std::string::npos) << shown << "\n" << run->out;
    }

    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(keep)) {
        if (entry.path().extension() == ".webm") kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    auto sha = sha256_of_file(kept[0]);
    ASSERT_TRUE(sha) << sha.error().message;
    EXPECT_EQ(*sha, local);

    auto decoded = decode_file(kept[0]);
    EXPECT_TRUE(decoded) << decoded.error().message;
    auto probe = probe_file(kept[0]);
    ASSERT_TRUE(probe) << probe.error().message;
    std::vector<std::string> codecs;
    for (const auto& s : probe->streams) codecs.push_back(s.codec);
    EXPECT_EQ(codecs, GetParam().codecs);
    // Five seconds of call, then fifteen of a microphone nobody holds before the recording stops, on the
    // recording's own clock, as its status told it last.
    const auto recorded = seconds_after(run->out, std::string{" as "} + GetParam().kind + " for ");
    ASSERT_TRUE(recorded) << run->out;
    EXPECT_GE(*recorded, 19.5);
    // The file spans that time: everything captured reached it, however late a loaded machine handed it
    // over. Less by the wait for the first frame and the last audio block at most; more by what was
    // recorded after the status was last looked at (every 250 ms) before the stop.
    EXPECT_GE(probe->duration_seconds, *recorded - 0.1) << run->out;
    EXPECT_LE(probe->duration_seconds, *recorded + 1.0) << run->out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DemoRun,
                         ::testing::Values(KindCase{"video", {"vp8", "opus"}}, KindCase{"audio", {"opus"}}),
                         [](const auto& info) { return std::string(info.param.kind); });

// A meeting in the browser: the page names two participants who take turns, and the other side's lines carry
// their names. The demo itself fails when a line carries a name other than the one of who was speaking then.
TEST(DemoMeetRun, NamesTheOtherSidesLinesAfterTheUserAllowsTheAccessibilityPermission) {
    testing::TempDir dir;
    const auto keep = dir / "kept";
    auto run = run_program({TANDREL_DEMO_PROGRAM, "--scenario", "meet", "--seconds", "8", "--keep", keep.string()}, Echo::on);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->out << run->err;

    for (const char* shown : {"detected Google Chrome (com.google.Chrome)", "Recording Google Chrome | Stop recording |",
                              "names      needsAccess, then watching; 1 accessibility prompt;", "message saved"}) {
        EXPECT_NE(run->out.find(shown), std::string::npos) << shown << "\n" << run->out;
    }
    // Both participants name lines, and the speech report has them both.
    for (const char* name : {"Priya Raman", "Tom Becker"}) {
        EXPECT_NE(run->out.find(std::string{" "} + name + " "), std::string::npos) << name << "\n" << run->out;
        EXPECT_NE(run->out.find(std::string{"\"name\":\""} + name + "\""), std::string::npos) << name << "\n" << run->out;
    }
    EXPECT_EQ(run->out.find("Sam Carter  "), std::string::npos) << "the user's own name on a line\n" << run->out;

    // The meeting's window was recorded, not the browser's other, smaller one.
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(keep)) {
        if (entry.path().extension() == ".webm") kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    auto probe = probe_file(kept[0]);
    ASSERT_TRUE(probe) << probe.error().message;
    ASSERT_FALSE(probe->streams.empty());
    EXPECT_EQ(probe->streams[0].type, "video");
    EXPECT_EQ(probe->streams[0].width, 1280u);
    EXPECT_EQ(probe->streams[0].height, 720u);
}

TEST(DemoRunRefusal, BadOptionsEndWithUsageBeforeAnythingStarts) {
    auto run = run_program({TANDREL_DEMO_PROGRAM, "--seconds", "forever"});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 2);
    EXPECT_NE(run->err.find("--seconds needs a number of seconds, not \"forever\""), std::string::npos) << run->err;
    EXPECT_NE(run->err.find("usage: tandrel-demo"), std::string::npos);

    auto audio_meeting = run_program({TANDREL_DEMO_PROGRAM, "--scenario", "meet", "--kind", "audio"});
    ASSERT_TRUE(audio_meeting) << audio_meeting.error().message;
    EXPECT_EQ(audio_meeting->exit_code, 2);
}

}  // namespace
}  // namespace tandrel::demo
