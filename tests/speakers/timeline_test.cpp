#include "speakers/timeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::speakers::timeline {
namespace {

using meet::Participant;
using meet::Roster;
using ::testing::ElementsAre;
using ::testing::Pair;

Participant tile(std::optional<std::string> name, bool speaking = false, bool is_self = false) {
    return Participant{std::move(name), speaking, is_self};
}

Roster roster(std::vector<Participant> tiles) { return Roster{std::move(tiles)}; }

// A page where only `name` is shown speaking, beside the user's quiet own tile.
Roster speaking(const std::string& name) { return roster({tile("Me Myself", false, true), tile(name, true)}); }

TEST(SpeakerTimelineObserve, FirstReadingAlwaysStartsTheTimelineAndRepeatsAddNothing) {
    SpeakerTimeline timeline;
    EXPECT_EQ(timeline.name_for(0, 10'000), std::nullopt);

    EXPECT_TRUE(timeline.observe(300, roster({tile("Ann")})));
    EXPECT_THAT(timeline.state().change_points, ElementsAre(ChangePoint{std::nullopt, 0}));
    EXPECT_FALSE(timeline.observe(800, roster({tile("Ann")})));

    SpeakerTimeline later;
    EXPECT_TRUE(later.observe(2'000, roster({})));
    EXPECT_THAT(later.state().change_points, ElementsAre(ChangePoint{std::nullopt, 1'500}));
}

TEST(SpeakerTimelineObserve, CurrentSpeakerFollowsTheTiles) {
    struct Case {
        const char* what;
        Roster page;
        std::optional<std::string> current;
    };
    const std::vector<Case> cases = {
        {"the user speaking silences everyone else",
         roster({tile("Ann", true), tile("Me Myself", true, true)}), std::nullopt},
        {"first speaking tile in page order", roster({tile("Ann"), tile("Bob", true), tile("Cy", true)}), "Bob"},
        {"a speaking tile without a name is nobody", roster({tile(std::nullopt, true), tile("Bob", true)}),
         std::nullopt},
        {"a speaking tile carrying the user's own name is nobody",
         roster({tile("Me Myself", false, true), tile("Me Myself", true)}), std::nullopt},
    };
    for (const auto& c : cases) {
        SpeakerTimeline timeline;
        // Start from a named speaker so that every outcome, nobody included, shows as a new change point.
        timeline.observe(1'000, roster({tile("Me Myself", false, true), tile("Zed", true)}));
        ASSERT_TRUE(timeline.observe(5'000, c.page)) << c.what;
        EXPECT_EQ(timeline.state().change_points.back(), (ChangePoint{c.current, 4'500})) << c.what;
    }
}

TEST(SpeakerTimelineObserve, OwnNameIsLearnedOnceFromTheFirstOwnTile) {
    SpeakerTimeline timeline;
    timeline.observe(0, roster({tile(std::nullopt, false, true), tile("Ann")}));
    EXPECT_EQ(timeline.state().own_name, std::nullopt);
    timeline.observe(500, roster({tile("Me Myself", false, true), tile("Other Me", false, true)}));
    timeline.observe(1'000, roster({tile("Renamed", false, true), tile("Me Myself")}));
    EXPECT_EQ(timeline.state().own_name, std::optional<std::string>("Me Myself"));
    // Tiles carrying the own name are not other participants.
    EXPECT_EQ(timeline.state().names_seen, (std::set<std::string>{"Ann"}));
}

TEST(SpeakerTimelineObserve, ChangesAreDatedBackButNeverBeforeThePreviousChangeNorZero) {
    SpeakerTimeline timeline;
    timeline.observe(10'000, speaking("Ann"));
    timeline.observe(10'100, speaking("Bob"));
    EXPECT_THAT(timeline.state().change_points, ElementsAre(ChangePoint{"Ann", 9'500}, ChangePoint{"Bob", 9'600}));

    SpeakerTimeline early;
    early.observe(200, speaking("Ann"));
    early.observe(300, speaking("Bob"));
    early.observe(250, speaking("Cy"));  // a reading dated before the last change still starts at it
    EXPECT_THAT(early.state().change_points,
                ElementsAre(ChangePoint{"Ann", 0}, ChangePoint{"Bob", 0}, ChangePoint{"Cy", 0}));
}

TEST(SpeakerTimelineObserve, KeepsTheNewestTenThousandChangePoints) {
    SpeakerTimeline timeline;
    for (int i = 0; i < 10'001; ++i) {
        timeline.observe(1'000 + i * 1'000, speaking(i % 2 == 0 ? "Ann" : "Bob"));
    }
    const auto points = timeline.state().change_points;
    ASSERT_EQ(points.size(), SpeakerTimeline::kMaxChangePoints);
    // The very first change point (Ann from 500) went; the second (Bob from 1,500) is now the oldest.
    EXPECT_EQ(points.front(), (ChangePoint{"Bob", 1'500}));
    EXPECT_EQ(points.back(), (ChangePoint{"Ann", 10'000'500}));
}

TEST(SpeakerTimelineNameFor, ScoresOverlapAndNearMisses) {
    SpeakerTimeline timeline;
    timeline.observe(9'500, speaking("Ann"));  // Ann from 9,000
    // Bob from 11,800 (a reading at 12,300 dates the change back), then a reading at 12,000 with Bob still
    // speaking puts the last observation at 12,000, so Bob's turn lasts until 22,000.
    timeline.observe(12'300, speaking("Bob"));
    timeline.observe(12'000, speaking("Bob"));
    EXPECT_THAT(timeline.state().change_points, ElementsAre(ChangePoint{"Ann", 9'000}, ChangePoint{"Bob", 11'800}));

    EXPECT_THAT(timeline.scores(10'000, 12'000), ElementsAre(Pair("Ann", 1'925.0), Pair("Bob", 275.0)));
    EXPECT_EQ(timeline.name_for(10'000, 12'000), std::optional<std::string>("Ann"));
}

TEST(SpeakerTimelineNameFor, EqualTotalsGoToTheNameThatScoredLater) {
    SpeakerTimeline timeline;
    timeline.observe(1'500, speaking("Ann"));  // Ann 1,000..2,000
    timeline.observe(2'500, speaking("Bob"));  // Bob 2,000..3,000
    timeline.observe(3'500, roster({}));       // nobody from 3,000 on
    // Ann: 500 + 0.25 × 500 before the line; Bob: 550 + 0.25 × 300 after it.
    EXPECT_THAT(timeline.scores(1'500, 2'550), ElementsAre(Pair("Ann", 625.0), Pair("Bob", 625.0)));
    EXPECT_EQ(timeline.name_for(1'500, 2'550), std::optional<std::string>("Bob"));
    EXPECT_EQ(timeline.name_for(1'499, 2'550), std::optional<std::string>("Ann"));
}

TEST(SpeakerTimelineNameFor, ChangePointsShorterThan200MsEarnNothing) {
    SpeakerTimeline timeline;
    timeline.observe(1'000, speaking("Ann"));  // Ann 500..699: a flicker
    timeline.observe(1'199, roster({}));
    EXPECT_TRUE(timeline.scores(500, 700).empty());

    SpeakerTimeline longer;
    longer.observe(1'000, speaking("Ann"));  // Ann 500..700 counts
    longer.observe(1'200, roster({}));
    EXPECT_THAT(longer.scores(500, 700), ElementsAre(Pair("Ann", 200.0)));
}

TEST(SpeakerTimelineNameFor, FallsBackToTheLatestSpeakerWithinTenSeconds) {
    struct Case {
        std::int64_t line_end_after_ann;
        std::optional<std::string> name;
    };
    for (const auto& c : {Case{8'000, "Ann"}, Case{10'000, "Ann"}, Case{10'001, std::nullopt}}) {
        SpeakerTimeline timeline;
        timeline.observe(1'500, speaking("Ann"));                     // Ann 1,000..2,000
        timeline.observe(2'500, roster({tile("Ann"), tile("Bob")}));  // nobody, and two names on the page
        // Far from every change point, so nothing scores; the line ends c.line_end_after_ann past Ann's turn.
        const std::int64_t end = 2'000 + c.line_end_after_ann;
        EXPECT_EQ(timeline.name_for(end - 100, end), c.name) << c.line_end_after_ann;
    }
}

TEST(SpeakerTimelineNameFor, LoneParticipantNamesLinesAfterFifteenSeconds) {
    struct Case {
        const char* what;
        std::int64_t alone_ms;
        bool second_name_seen;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"alone for 15 s", 15'000, false, "Bob"},
        {"alone for 14,999 ms", 14'999, false, std::nullopt},
        {"another name was seen once", 15'000, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SpeakerTimeline timeline;
        if (c.second_name_seen) timeline.observe(100, roster({tile("Me", false, true), tile("Cy")}));
        timeline.observe(1'000, roster({tile("Me", false, true), tile("Bob")}));
        timeline.observe(1'000 + c.alone_ms, roster({tile("Me", false, true), tile("Bob")}));
        // A line long after everything: nothing scores and no named change point exists.
        EXPECT_EQ(timeline.name_for(50'000, 51'000), c.name) << c.what;
    }
}

TEST(SpeakerTimelineNameFor, TwoTilesWithTheSameNameAreNoLoneParticipant) {
    SpeakerTimeline timeline;
    timeline.observe(0, roster({tile("Bob"), tile("Bob")}));
    timeline.observe(20'000, roster({tile("Bob"), tile("Bob")}));
    EXPECT_FALSE(timeline.state().candidate.has_value());
    EXPECT_EQ(timeline.name_for(50'000, 51'000), std::nullopt);
}

TEST(SpeakerTimelineNameFor, LoneCandidateRestartsWhenTheOtherParticipantChanges) {
    SpeakerTimeline timeline;
    timeline.observe(0, roster({tile("Bob")}));
    timeline.observe(10'000, roster({tile("Bob"), tile("Cy")}));  // two others: no candidate
    timeline.observe(12'000, roster({tile("Bob")}));              // Bob again, counted from 12,000
    timeline.observe(26'999, roster({tile("Bob")}));
    ASSERT_TRUE(timeline.state().candidate.has_value());
    EXPECT_EQ(timeline.state().candidate->since, 12'000);
}

}  // namespace
}  // namespace tandrel::speakers::timeline
