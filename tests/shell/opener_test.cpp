// What a program that the opener starts gets of this process: the system's opener given an address, and a
// program given by its path (the desktop shell's plain restart starts this program that way).

#include "shell/opener.hpp"
#include "testing/descriptors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tandrel::shell {
namespace {

using ::testing::Each;
using ::testing::Lt;

// This process holds a socket made without close-on-exec, as Boost.Asio makes its sockets; the started
// program holds none of our descriptors past the standard three.
TEST(Opener, AStartedProgramGetsNoneOfOurDescriptors) {
    const std::filesystem::path program = DESCRIPTOR_REPORT;
    struct Case {
        const char* name;
        std::function<Result<void>()> start;
    };
    const Case cases[] = {
        {"in the command form the system's opener is started with", [&] { return spawn_detached(std::vector<std::string>{program.string()}); }},
        {"given by its path", [&] { return spawn_detached(program, {"tandrel", "--relaunch-behind"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::tandrel::testing::DescriptorCheck check;
        auto started = c.start();
        ASSERT_TRUE(started) << started.error().message;
        auto held = check.reported();
        ASSERT_TRUE(held) << "the started program wrote no report";
        EXPECT_THAT(*held, Each(Lt(3))) << "our socket is descriptor " << check.listener();
    }
}

}  // namespace
}  // namespace tandrel::shell
