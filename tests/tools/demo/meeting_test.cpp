/*
 * Checks a looped conversation at three levels: the sound laid out from separate voices, the
 * lookup from a time span to its speaker, and the check of a transcript's names against who spoke.
 * The first test builds real audio with make_meeting; the others share three_turns, a schedule
 * with round numbers, so expected answers can be worked out by hand. Turns are in seconds within
 * one loop, while transcript times are in milliseconds and may run past the loop's end.
 */
#include "meeting.hpp"
#include "meeting_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tandrel::demo {
namespace {

// Ann 0-4 s, Bob 5-9 s, the user 10-13 s, in a 14 s loop.
Meeting three_turns() {
    // Only the turns and the period are filled in; the sound stays at its default, so tests using
    // this meeting can't look at samples. The silent gaps are 4-5 s, 9-10 s and 13-14 s, the last
    // one reaching the loop's end.
    Meeting m;
    m.turns = {{"Ann", false, 0, 4, "Good morning, everyone."}, {"Bob", false, 5, 9, "Morning! Shall we start?"},
               {"Sam", true, 10, 13, "Yes, let's."}};
    m.period = 14;
    return m;
}

TEST(Meeting, EachVoiceSoundsOnlyInItsOwnTurn) {
    // The inputs last 2 s, 1 s and 0.5 s at 48 kHz. Constant, nonzero samples let the loop below
    // treat any zero sample as silence; a sine would cross zero inside its own turn.
    const auto m = make_meeting({{"Ann", false, std::vector<float>(96'000, 0.1f), "Hello."},
                                 {"Bob", false, std::vector<float>(48'000, -0.3f), "Hi."},
                                 {"Sam", true, std::vector<float>(24'000, 0.2f), "Hey."}});
    ASSERT_EQ(m.turns.size(), 3u);
    EXPECT_EQ(m.sound.far.size() % kBlock, 0u);
    EXPECT_DOUBLE_EQ(m.period, static_cast<double>(m.sound.far.size()) / 48'000);
    for (std::size_t i = 1; i < m.turns.size(); ++i) EXPECT_GE(m.turns[i].from - m.turns[i - 1].to, 1.0) << "a pause before " << m.turns[i].name;
    EXPECT_LE(m.turns.back().to, m.period);
    for (std::size_t i = 0; i < m.sound.far.size(); ++i) {
        const double t = static_cast<double>(i) / 48'000;
        // A turn is half-open: the sample at `from` belongs to it, the one at `to` is already
        // silent.
        auto in = [&](std::size_t turn) { return t >= m.turns[turn].from && t < m.turns[turn].to; };
        // ASSERT rather than EXPECT, so a shifted turn stops at its first bad sample instead of
        // reporting thousands.
        ASSERT_EQ(m.sound.far[i] != 0.0f, in(0) || in(1)) << "far side at " << t << " s";
        ASSERT_EQ(m.sound.user[i] != 0.0f, in(2)) << "user at " << t << " s";
        ASSERT_FLOAT_EQ(m.sound.microphone[i], m.sound.user[i] + m.sound.echo[i]);
    }
    // Each remote voice at the far side's level, whatever it was spoken at.
    EXPECT_FLOAT_EQ(m.sound.far[0], 0.6f);
    // Ten samples in, so truncating the product to an index can't land just before the turn. Bob's
    // -0.3 becomes -0.6: scaling goes by the peak's magnitude and keeps the sign.
    EXPECT_FLOAT_EQ(m.sound.far[static_cast<std::size_t>(m.turns[1].from * 48'000) + 10], -0.6f);
}

TEST(Meeting, TheSpeakerOfALineIsWhoeverSpokeMostOfIt) {
    const auto m = three_turns();
    struct Case {
        const char* name;
        std::int64_t start_ms, end_ms;
        std::optional<std::string> speaker;
    };
    // Spans are folded into the 14 s loop: 28.2-31 s becomes 0.2-3 s, Ann's turn. In 3.5-8 s Ann
    // has 0.5 s and Bob 3 s, so Bob wins. 13.5-16 s holds 0.5 s of pause, then 2 s of Ann. The
    // user's turn, a pause and an empty span all give no name.
    const std::vector<Case> cases{
        {"inside Ann's turn", 500, 3'500, "Ann"},
        {"mostly Bob's", 3'500, 8'000, "Bob"},
        {"Ann's, two periods on", 28'200, 31'000, "Ann"},
        {"the user's own turn", 10'200, 12'800, std::nullopt},
        {"a pause", 4'100, 4'900, std::nullopt},
        {"across the loop's end, mostly Ann", 13'500, 16'000, "Ann"},
        {"no span", 2'000, 2'000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(speaker_of(m, c.start_ms, c.end_ms), c.speaker) << c.name;
}

TEST(Meeting, TheNamesCheckFindsWrongAndMissingNames) {
    const auto m = three_turns();
    // Every participant gets the same interval, even Bob, who doesn't speak then; these cases vary
    // only which names are present.
    auto report = [](std::vector<std::string> names) {
        auto participants = nlohmann::json::array();
        for (const auto& name : names) {
            participants.push_back(nlohmann::json{{"intervals", nlohmann::json::array({nlohmann::json::array({0.5, 3.5})})}, {"name", name}});
        }
        return nlohmann::json{{"participants", participants}, {"self", nlohmann::json::array()}};
    };
    const auto both = report({"Ann", "Bob"});
    const auto only_ann = report({"Ann"});
    // The text follows from the start time alone: 19'100 % 14'000 = 5'100 gives Bob's words. A
    // case that needs words and time to disagree must build its TranscriptLine directly.
    auto line = [](const char* speaker, std::optional<std::string> name, std::int64_t start, std::int64_t end) {
        // The words of whoever spoke most of the span.
        const char* text = start % 14'000 < 4'500 ? "good morning everyone" : start % 14'000 < 9'500 ? "shall we start" : "yes let's";
        return TranscriptLine{.speaker = speaker, .name = std::move(name), .text = text, .start_ms = start, .end_ms = end};
    };
    // The last line falls in Ann's turn of the second loop but has no name: a missing name on one
    // line is no problem while another line names her.
    const std::vector<TranscriptLine> right{line("them", "Ann", 200, 3'800), line("them", "Bob", 5'100, 8'700),
                                            line("me", std::nullopt, 10'100, 12'900), line("them", std::nullopt, 14'100, 17'000)};
    struct Case {
        const char* name;
        std::vector<TranscriptLine> lines;
        std::vector<std::string> states;
        nlohmann::json report;
        std::vector<std::string> problems;  // each found in one problem, and no other problem
    };
    // One misnamed line can raise two problems, one by time and one by words. The line at 19.1 s
    // in the second case names Bob correctly, which keeps "no line of the other side is named Bob"
    // out of that result.
    const std::vector<Case> cases{
        {"all as spoken", right, {"needsAccess", "watching"}, both, {}},
        {"a line with the wrong name",
         {line("them", "Ann", 200, 3'800), line("them", "Ann", 5'100, 8'700), line("them", "Bob", 19'100, 22'700)},
         {"watching"}, both, {"the line at 0:05.1 is named Ann, but Bob was speaking", "0:05.1 is named Ann, but says what Bob said"}},
        {"Bob's words under Ann's name, at Ann's time",
         {TranscriptLine{.speaker = "them", .name = "Ann", .text = "morning shall we", .start_ms = 200, .end_ms = 3'800},
          line("them", "Bob", 5'100, 8'700)},
         {"watching"}, both, {"the line at 0:00.2 is named Ann, but says what Bob said"}},
        {"a participant named nowhere", {line("them", "Ann", 200, 3'800), line("them", std::nullopt, 5'100, 8'700)}, {"watching"}, both,
         {"no line of the other side is named Bob"}},
        {"a participant left out of the report", right, {"watching"}, only_ann, {"the speech report leaves out Bob"}},
        {"no report at all", right, {"watching"}, nullptr, {"leaves out Ann", "leaves out Bob"}},
        {"the page never read", {}, {"needsAccess"}, both,
         {"never read the meeting page", "no line of the other side is named Ann", "no line of the other side is named Bob"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = check_names(m, c.lines, c.states, c.report);
        // The count catches extra problems that the text search below would pass over.
        EXPECT_EQ(check.problems.size(), c.problems.size()) << ::testing::PrintToString(check.problems);
        for (const auto& wanted : c.problems) {
            EXPECT_TRUE(std::any_of(check.problems.begin(), check.problems.end(),
                                    [&](const std::string& p) { return p.find(wanted) != std::string::npos; }))
                << wanted << " in " << ::testing::PrintToString(check.problems);
        }
    }
    // The user's own line isn't counted: three lines are "them", and two of those carry a name.
    const auto counted = check_names(m, right, {"watching"}, both);
    EXPECT_EQ(counted.them_lines, 3u);
    EXPECT_EQ(counted.named_lines, 2u);
}

}  // namespace
}  // namespace tandrel::demo
