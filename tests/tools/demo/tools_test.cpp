#include "file_checks.hpp"
#include "program.hpp"
#include "run_program.hpp"

#include "testing/descriptors.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace tandrel::demo {
namespace {

TEST(RunProgram, PassesArgumentsAsTheyAreWithoutAShell) {
    auto run = run_program({"printf", "%s|%s", "a;b $(touch x) `y`", "*"});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->out, "a;b $(touch x) `y`|*");
}

TEST(RunProgram, ReportsExitStatusAndMissingPrograms) {
    auto failed = run_checked({"sh", "-c", "echo first >&2; echo the reason >&2; exit 3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "sh exited with 3: the reason");

    auto missing = run_program({"tandrel-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("could not run tandrel-no-such-program"), std::string::npos);
}

TEST(RunProgram, ReadsLargeOutputOnBothStreams) {
    // More than a pipe holds on each stream: reading one to its end first would stall the tool.
    auto run = run_program({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->out.size(), 300'000u);
    EXPECT_EQ(run->err.size(), 300'000u);
}

// The demo holds the local service's listening socket, made without close-on-exec as Boost.Asio makes its
// sockets; a tool it runs, and the program it drives, get none of its descriptors past the standard three
// (the program would otherwise keep the service's port taken after the demo ends).
TEST(StartedPrograms, GetNoneOfTheDemosDescriptors) {
    const std::string program = DESCRIPTOR_REPORT;
    struct Case {
        const char* name;
        std::function<void(const testing::DescriptorCheck&)> start;
    };
    const Case cases[] = {
        {"a tool", [&](const testing::DescriptorCheck&) {
             auto run = run_program({program});
             ASSERT_TRUE(run) << run.error().message;
             EXPECT_EQ(run->exit_code, 0) << run->err;
         }},
        {"the driven program", [&](const testing::DescriptorCheck& check) {
             auto driven = DrivenProgram::start({program}, check.report().parent_path() / "errors");
             ASSERT_TRUE(driven) << driven.error().message;
             EXPECT_EQ(driven->wait(std::chrono::seconds(60)), std::optional<int>(0));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::DescriptorCheck check;
        c.start(check);
        auto held = check.reported();
        ASSERT_TRUE(held) << "the started program wrote no report";
        EXPECT_THAT(*held, ::testing::Each(::testing::Lt(3))) << "our socket is descriptor " << check.listener();
    }
}

// A request the program never answers ends with an error rather than a wait for ever, and the program is asked
// nothing more (a late answer would be taken for the next request's); a program that ends while another
// process keeps its output open (as the instance an update relaunches does) is seen to have ended.
TEST(DrivenPrograms, ARequestLeftUnansweredEndsTheWait) {
    struct Case {
        const char* name;
        const char* script;
        std::chrono::milliseconds limit;
        const char* error;
        std::optional<std::string> unanswered;
    };
    const Case cases[] = {
        {"no answer", "read request; exec sleep 600", std::chrono::milliseconds(0), "the program did not answer within 0 s",
         "\"windows\" request"},
        // The child reads the requests' line, so it ends once the demo closes it.
        {"ended, its output held by a child", "read request; exec 3<&0; { cat <&3 >/dev/null; } & exit 0", kAnswerLimit,
         "the program ended", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto driven = DrivenProgram::start({"/bin/sh", "-c", c.script}, dir / "errors", c.limit);
        ASSERT_TRUE(driven) << driven.error().message;
        const auto answer = driven->ask({{"op", "windows"}});
        EXPECT_EQ(answer, nlohmann::json({{"ok", false}, {"error", c.error}}));
        EXPECT_EQ(driven->unanswered(), c.unanswered);
        if (c.unanswered) {
            EXPECT_EQ(driven->ask({{"op", "tray"}}).value("error", ""), "the program stopped answering at its " + *c.unanswered);
        }
    }
}

TEST(FileChecks, Sha256OfAKnownFile) {
    testing::TempDir dir;
    std::ofstream(dir / "abc") << "abc";
    auto sha = sha256_of_file(dir / "abc");
    ASSERT_TRUE(sha) << sha.error().message;
    EXPECT_EQ(*sha, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(sha256_of_file(dir / "missing"));
}

TEST(FileChecks, DecodingRefusesAFileThatIsNotMedia) {
    testing::TempDir dir;
    std::ofstream(dir / "broken.webm") << std::string(4096, 'x');
    EXPECT_FALSE(decode_file(dir / "broken.webm"));
    EXPECT_FALSE(probe_file(dir / "broken.webm"));
}

}  // namespace
}  // namespace tandrel::demo
