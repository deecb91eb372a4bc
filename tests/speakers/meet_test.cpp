/*
 * Pins the exact text a roster is described with, and which node of a parent-index tree survey
 * picks for a set of tiles.
 */
#include "speakers/meet.hpp"

#include <gtest/gtest.h>

namespace tandrel::speakers::meet {
namespace {

TEST(Roster, Describe) {
    Roster roster{{{"Me", true, true}, {"Ann", false, false}, {std::nullopt, true, false}}};
    EXPECT_EQ(roster.describe(), R"(self "Me" speaking, "Ann" quiet, unnamed speaking)");
    EXPECT_EQ(Roster{}.describe(), "");
}

TEST(Survey, TheDeepestNodeHoldingEveryTile) {
    //   0
    //   ├ 1
    //   │ ├ 2 ─ 3 (tile)
    //   │ └ 4 (tile)
    //   └ 5 (tile)
    const std::vector<std::optional<std::size_t>> parents{std::nullopt, 0, 1, 2, 1, 0};
    EXPECT_EQ(survey(parents, {3, 4}), 1u);
    EXPECT_EQ(survey(parents, {3, 4, 5}), 0u);
    // A lone tile is its own answer, so the result can be a tile, not only a container above it.
    EXPECT_EQ(survey(parents, {3}), 3u);
    EXPECT_EQ(survey(parents, {}), std::nullopt);
}

}  // namespace
}  // namespace tandrel::speakers::meet
