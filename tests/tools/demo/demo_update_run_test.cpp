// Runs tandrel-demo on a very short call and follows the update it publishes: the program it installed into a
// bundle of its own finds the newer build during the call, installs it once the recording is over and its
// main window closed, and comes back from the same bundle, hidden, as the new version.

#include "run_program.hpp"
#include "update_road.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::demo {
namespace {

// The text of the report between `before` and the next `after`; empty when `before` is missing.
std::string between(const std::string& report, const std::string& before, const std::string& after) {
    const auto at = report.find(before);
    if (at == std::string::npos) return {};
    const auto from = at + before.size();
    return report.substr(from, report.find(after, from) - from);
}

std::vector<std::string> tray_views(const std::string& report) {
    std::vector<std::string> views;
    const auto from = report.find("\n  tray ");
    const auto to = report.find("\n  prompt ");
    if (from == std::string::npos || to == std::string::npos) return views;
    std::size_t at = from + 1;
    while (at < to) {
        const auto end = report.find('\n', at);
        views.push_back(report.substr(at + 13, end - at - 13));
        at = end + 1;
    }
    return views;
}

TEST(DemoUpdate, TheNewerBuildIsInstalledAfterTheRecordingAndComesBackHidden) {
    auto run = run_program({TANDREL_DEMO_PROGRAM, "--seconds", "1", "--kind", "audio"}, Echo::on);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->out << run->err;
    const std::string& report = run->out;

    const auto published = between(report, "update     published ", " (");
    const auto running = between(report, "installed silently by ", " from ");
    ASSERT_FALSE(published.empty()) << report;
    auto expected = next_version(running);
    ASSERT_TRUE(expected) << report;
    EXPECT_EQ(published, *expected) << report;

    // The first process ran from the demo's bundle and ended by itself, with 0, once it had installed.
    const auto program = between(report, "  program    ", " --drive");
    EXPECT_TRUE(program.ends_with("/install/Tandrel.app/Contents/MacOS/Tandrel")) << report;
    EXPECT_TRUE(between(report, "installed silently by ", "\n").ends_with("after the main window was closed and the prompt's message dismissed; exit 0"))
        << report;
    // The new one is the same bundle's program, relaunched with the hidden switch, now at the new version.
    EXPECT_NE(report.find("(--relaunch-hidden): main window hidden, the bundle holds " + published + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("the new process runs " + published + " (its tray: \"Tandrel v" + published + "\"); quit, exit 0\n"),
              std::string::npos)
        << report;

    // The first check found the release before the main window was closed, and the tray offered it until
    // the install; the old process showed its own version all along.
    bool offered = false;
    for (const auto& view : tray_views(report)) {
        offered = offered || view.find("Update to " + published) != std::string::npos;
        EXPECT_NE(view.find("Tandrel v" + running), std::string::npos) << view;
    }
    EXPECT_TRUE(offered) << report;
}

}  // namespace
}  // namespace tandrel::demo
