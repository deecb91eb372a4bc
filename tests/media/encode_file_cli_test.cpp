// encode_file run as a person runs it: its help names every option of both modes, and a wrong command
// line says what is wrong.

#include "testing/child_process.hpp"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// The help flag comes after a complete --out option, so help has to win over the rest of the line.
// Each option is searched with a line break and two spaces before it and a space after it. That
// accepts only an entry of the option list: a mention in the usage line does not count, and
// --mic-out cannot stand in for --mic.
TEST(EncodeFileCommandLine, HelpNamesEveryOptionOfBothModes) {
    for (const char* flag : {"--help", "-h"}) {
        const auto run = testing::run_child({ENCODE_FILE, "--out", "x.webm", flag});
        EXPECT_EQ(run.exit_code, 0) << flag;
        for (const char* option : {"--video", "--size", "--fps", "--audio", "--out", "--chunks", "--pipeline",
                                   "--app", "--mic", "--block-ms", "--paced", "--mic-out", "--help"}) {
            EXPECT_NE(run.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
        }
        EXPECT_TRUE(run.err.empty()) << run.err;
    }
}

TEST(EncodeFileCommandLine, AWrongCommandLineSaysWhatIsWrongAndHowToCallIt) {
    struct Case {
        std::vector<std::string> args;
        const char* problem;
    };
    // Three kinds of mistake: an unknown option, an option whose value is absent, and a value that
    // is a number but out of range.
    for (const auto& c : {Case{{"--bogus", "1"}, "encode_file: unknown option --bogus\n"},
                          Case{{"--video"}, "encode_file: --video needs a value\n"},
                          Case{{"--pipeline", "--block-ms", "0", "--out", "x.webm"},
                               "encode_file: --block-ms must be a positive number\n"}}) {
        std::vector<std::string> argv{ENCODE_FILE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = testing::run_child(argv);
        EXPECT_EQ(run.exit_code, 2);
        // The problem has to open the error output; the usage of both modes may only follow it.
        EXPECT_TRUE(run.err.starts_with(c.problem)) << run.err;
        EXPECT_NE(run.err.find("usage: encode_file [--video FILE"), std::string::npos);
        EXPECT_NE(run.err.find("encode_file --pipeline"), std::string::npos);
    }
}

}  // namespace
}  // namespace tandrel
