#include "file_checks.hpp"
#include "run_program.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
