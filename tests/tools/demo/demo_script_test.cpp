// `scripts/demo --help` prints the demo's options at once: it sets up and builds nothing, and its list is the
// one the demo program itself prints. The commands that setting up and building would run are replaced by
// stand-ins that note their call and fail.

#include "run_program.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tandrel::demo {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DemoScript, PrintsTheDemosOptionsWithoutSettingUpOrBuilding) {
    testing::TempDir dir;
    const auto calls = dir / "calls";
    for (const char* name : {"dpkg-query", "apt-get", "sudo", "cmake", "xvfb-run"}) {
        const auto stand_in = dir / name;
        std::ofstream(stand_in) << "#!/bin/sh\necho " << name << " >> '" << calls.string() << "'\nexit 1\n";
        std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    }
    const std::string path = dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

    auto program = run_program({TANDREL_DEMO_PROGRAM, "--help"});
    ASSERT_TRUE(program) << program.error().message;
    ASSERT_EQ(program->exit_code, 0) << program->err;

    const std::string script = std::string{TANDREL_SOURCE_DIR_PATH} + "/scripts/demo";
    for (const char* help : {"--help", "-h"}) {
        auto run = run_program({"env", "PATH=" + path, "bash", script, "--seconds", "5", help});
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->exit_code, 0) << help << ": " << run->err;
        EXPECT_EQ(run->out, program->out) << help;
        EXPECT_FALSE(std::filesystem::exists(calls)) << help << " ran: " << read_text(calls);
        std::filesystem::remove(calls);
    }
}

}  // namespace
}  // namespace tandrel::demo
