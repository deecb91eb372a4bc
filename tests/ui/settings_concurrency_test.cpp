#include "ui/settings.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tandrel::ui {
namespace {

// A silence on the main thread and a nub move on the runtime at the same moment: each rewrites the whole
// file from what it read, so without one update at a time the later writer undoes the other's change.
TEST(SettingsConcurrency, ASilenceAndANubMoveAtOnceBothSurvive) {
    testing::TempDir dir;
    constexpr int rounds = 60;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> silenced{"id-" + std::to_string(round)};
        const ScreenPoint moved{round, -round};
        std::thread silence([&] { ASSERT_TRUE(update_settings(dir.path(), silenced).has_value()); });
        std::thread move([&] { ASSERT_TRUE(update_settings(dir.path(), moved).has_value()); });
        silence.join();
        move.join();
        ASSERT_EQ(load_settings(dir.path()), (Settings{silenced, moved})) << "round " << round;
    }
}

}  // namespace
}  // namespace tandrel::ui
