/*
 * Runs choose_backend over a table of argument lists and environments, where the lookup passed in
 * reads the row's map instead of the process environment. Each row names the backend it expects.
 */
#include "shell/backend_choice.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tandrel::shell {
namespace {

TEST(BackendChoice, DesktopOnlyWithADisplayAndWithoutTheHeadlessSwitch) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        BackendKind expected;
    };
    const std::vector<Case> cases = {
        {"x11", {"tandrel"}, {{"DISPLAY", ":0"}}, BackendKind::Desktop},
        {"wayland", {"tandrel"}, {{"WAYLAND_DISPLAY", "wayland-0"}}, BackendKind::Desktop},
        {"no display", {"tandrel"}, {}, BackendKind::Headless},
        {"empty display", {"tandrel"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, BackendKind::Headless},
        {"switch", {"tandrel", "--relaunch-hidden", "--headless"}, {{"DISPLAY", ":0"}}, BackendKind::Headless},
        // The program path is not an argument, whatever it is called.
        {"program named so", {"--headless"}, {{"DISPLAY", ":0"}}, BackendKind::Desktop},
        {"switch-like argument", {"tandrel", "--headless=no"}, {{"DISPLAY", ":0"}}, BackendKind::Desktop},
    };
    for (const auto& c : cases) {
        // A missing variable gives nullopt, but one set to "" gives an engaged empty string. So
        // "no display" and "empty display" are different inputs, and both must come out Headless.
        auto getenv = [&](const char* name) -> std::optional<std::string> {
            auto found = c.env.find(name);
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        };
        // EXPECT_EQ lets later rows run after a failure, and the row's name tells which one
        // failed.
        EXPECT_EQ(choose_backend(c.args, getenv), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tandrel::shell
