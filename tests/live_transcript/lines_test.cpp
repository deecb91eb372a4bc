/*
 * Drives a Transcript through partial and commit calls with made-up millisecond spans, and checks
 * both the changes each call returns and the state left behind. A change set carries lines to show
 * and ids to hide, so many checks cover what is reported as well as what is stored. A fresh
 * Transcript numbers its lines from 1, which is why literal ids stand for creation order. The
 * later tests cover the word and span helpers, then the speech summaries that turn milliseconds
 * into seconds.
 */
#include "live_transcript/lines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::live_transcript::lines {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the input, so an ElementsAre check on the result tests the order of the lines
// as well as which ones are there.
std::vector<LineId> ids(const std::vector<Line>& lines) {
    std::vector<LineId> out;
    for (const auto& l : lines) out.push_back(l.id);
    return out;
}

// Searches entries(), which holds hidden lines too. An unknown id records a failure without
// stopping the test, so the false returned then cannot pass for a real answer.
bool is_hidden(const Transcript& t, LineId id) {
    for (const auto& e : t.entries()) {
        if (e.line.id == id) return e.hidden;
    }
    ADD_FAILURE() << "no line " << id;
    return false;
}

TEST(TranscriptLines, IdsGrowFromOneAndAreNeverReused) {
    Transcript t;
    EXPECT_THAT(ids(t.partial(Speaker::Me, "hello", 0, 100).lines()), ElementsAre(1));
    // Empty text withdraws the speaker's open line: its id is reported as hidden and find no
    // longer knows it.
    auto removed = t.partial(Speaker::Me, "", 0, 0);
    EXPECT_THAT(removed.hidden(), ElementsAre(1));
    EXPECT_THAT(removed.lines(), IsEmpty());
    EXPECT_EQ(t.find(1), nullptr);
    auto [id, changes] = t.commit(Speaker::Them, "there", 0, 100);
    EXPECT_EQ(id, std::optional<LineId>(2));
    EXPECT_THAT(ids(changes.lines()), ElementsAre(2));
}

TEST(TranscriptLines, EmptyPartialWithoutOpenLineChangesNothing) {
    Transcript t;
    t.commit(Speaker::Me, "done", 0, 100);
    // The speaker's one line is already final, so there is no open line for the empty text to
    // withdraw.
    EXPECT_TRUE(t.partial(Speaker::Me, "", 0, 100).empty());
    EXPECT_TRUE(t.commit(Speaker::Them, "", 0, 100).second.empty());
}

TEST(TranscriptLines, PartialsKeepTheirStartAndOnlyExtendTheEnd) {
    Transcript t;
    t.partial(Speaker::Me, "one", 100, 900);
    // The second span lies inside the first: the text is replaced, the start stays at 100, and the
    // end is the larger of 900 and 700.
    auto changes = t.partial(Speaker::Me, "one two", 300, 700);
    ASSERT_EQ(changes.lines().size(), 1u);
    const Line& line = changes.lines().front();
    EXPECT_EQ(line.text, "one two");
    EXPECT_FALSE(line.is_final);
    EXPECT_EQ(line.start_ms, 100);
    EXPECT_EQ(line.end_ms, 900);
    EXPECT_TRUE(t.has_open(Speaker::Me));
    EXPECT_FALSE(t.has_open(Speaker::Them));

    Transcript backwards;
    // An end before the start is raised to the start, so 500..100 becomes 500..500 and no span has
    // a negative length.
    EXPECT_EQ(backwards.partial(Speaker::Them, "x", 500, 100).lines().front().end_ms, 500);
}

TEST(TranscriptLines, CommitFinalisesTheOpenLine) {
    struct Case {
        std::int64_t start, end;
        std::int64_t want_start, want_end;
    };
    // The open line spans 1,000..2,000; the committed span moves the start back only and replaces the end.
    for (const auto& c : {Case{1'200, 1'800, 1'000, 1'800}, Case{800, 1'800, 800, 1'800},
                          Case{1'200, 900, 1'000, 1'000}}) {
        // In the third case the start stays at 1,000, the earlier of 1,000 and 1,200. The
        // committed end of 900 would then precede it, so the end is raised to 1,000.
        Transcript t;
        t.partial(Speaker::Me, "draft", 1'000, 2'000);
        auto [id, changes] = t.commit(Speaker::Me, "final text", c.start, c.end);
        EXPECT_EQ(id, std::optional<LineId>(1));
        ASSERT_EQ(changes.lines().size(), 1u);
        const Line& line = changes.lines().front();
        EXPECT_TRUE(line.is_final);
        EXPECT_EQ(line.text, "final text");
        EXPECT_EQ(line.start_ms, c.want_start) << c.start << ".." << c.end;
        EXPECT_EQ(line.end_ms, c.want_end) << c.start << ".." << c.end;
        EXPECT_FALSE(t.has_open(Speaker::Me));
    }

    Transcript fresh;
    // Without an open line a commit creates a final line directly, under the same rule for a
    // reversed span: 700..300 becomes 700..700.
    auto [id, changes] = fresh.commit(Speaker::Them, "straight away", 700, 300);
    EXPECT_EQ(changes.lines().front().start_ms, 700);
    EXPECT_EQ(changes.lines().front().end_ms, 700);
}

TEST(TranscriptLines, EmptyCommitRemovesTheOpenLineAndTheNextPartialOpensANewOne) {
    Transcript t;
    t.partial(Speaker::Them, "half", 0, 100);
    auto [id, changes] = t.commit(Speaker::Them, "", 0, 200);
    // An empty commit leaves no line and so returns no id. The tests below that dereference the id
    // rely on committing non-empty text.
    EXPECT_EQ(id, std::nullopt);
    EXPECT_THAT(changes.hidden(), ElementsAre(1));
    EXPECT_FALSE(t.has_open(Speaker::Them));
    EXPECT_THAT(ids(t.partial(Speaker::Them, "again", 300, 400).lines()), ElementsAre(2));
}

TEST(TranscriptLines, SpeakersHaveTheirOwnOpenLines) {
    Transcript t;
    t.partial(Speaker::Me, "mine", 0, 100);
    t.partial(Speaker::Them, "theirs", 0, 100);
    t.commit(Speaker::Me, "mine done", 0, 100);
    EXPECT_FALSE(t.has_open(Speaker::Me));
    EXPECT_TRUE(t.has_open(Speaker::Them));
    // The ids follow the order of the partials across both speakers: "mine" is 1 and "theirs" is
    // 2. Committing the first must not finalise the second.
    EXPECT_TRUE(t.find(2) != nullptr && !t.find(2)->is_final);
}

// A "me" line checked against one overlapping "them" line.
struct EchoCase {
    const char* me;
    const char* them;
    bool hidden;
};

TEST(TranscriptEcho, WordTest) {
    // For the four-word lines the threshold is 10 × matches ≥ 24, so three matches are needed. In
    // the spread-out case no seven consecutive words hold more than two of them ("three" and
    // "four"), giving 20. In the next case "one", "two" and "three" fall within five words, giving
    // 30, and the line is hidden.
    const std::vector<EchoCase> cases = {
        {"thank you", "okay thank you so much", true},
        {"yes", "no", false},
        {"Thank, YOU!", "okay thank you so much", true},  // punctuation and case do not matter
        {"you thank", "okay thank you so much", false},   // fewer than three words: all of them, in order
        // Five words, three of them in order within eight consecutive "them" words: 10 × 3 ≥ 6 × 5.
        {"alpha beta gamma delta epsilon", "alpha x beta y gamma z w v", true},
        {"alpha beta gamma delta epsilon", "alpha x beta y z w v u", false},
        // Four words use windows of seven: matches spread over more than seven words do not add up.
        {"one two three four", "one a b c d e f two g h i j k l three m n o p four", false},
        {"one two three four", "x one a two b three c y z q r s t u v w k l m n", true},
        {"...!", "... !", false},  // no word characters: never an echo
        {"ok", "...", false},
    };
    for (const auto& c : cases) {
        Transcript t;
        // The "me" span 500..2,500 lies inside this one, so time never rules an echo out and the
        // words alone decide.
        t.commit(Speaker::Them, c.them, 0, 3'000);
        auto [id, changes] = t.commit(Speaker::Me, c.me, 500, 2'500);
        EXPECT_EQ(is_hidden(t, *id), c.hidden) << c.me << " | " << c.them;
        // A "me" line reports itself when it is shown and its id when it is hidden.
        EXPECT_EQ(changes.hidden().size(), c.hidden ? 1u : 0u) << c.me;
        EXPECT_EQ(changes.lines().size(), c.hidden ? 0u : 1u) << c.me;
    }
}

// Both loops use identical words, leaving the distance between the spans as the only deciding
// factor. The limit is inclusive: 3,500 − 1,000 = 2,500 is still an echo, 2,501 is not.
TEST(TranscriptEcho, SpansWithin2500MsStillOverlap) {
    struct Case {
        std::int64_t me_start;
        bool hidden;
    };
    // The "them" line ends at 1,000; the "me" line starts this late, or ends this early before 10,000.
    for (const auto& c : {Case{3'500, true}, Case{3'501, false}}) {
        Transcript t;
        t.commit(Speaker::Them, "good morning", 0, 1'000);
        auto [id, changes] = t.commit(Speaker::Me, "good morning", c.me_start, c.me_start + 500);
        EXPECT_EQ(is_hidden(t, *id), c.hidden) << c.me_start;
    }
    // Here me_start holds the end of the "me" line. The gap runs to the start of the "them" line:
    // 9,500 − 7,000 = 2,500 still counts as overlap, while 6,999 leaves 2,501.
    for (const auto& c : {Case{7'000, true}, Case{6'999, false}}) {
        Transcript t;
        t.commit(Speaker::Them, "good morning", 9'500, 10'000);
        auto [id, changes] = t.commit(Speaker::Me, "good morning", c.me_start - 500, c.me_start);
        EXPECT_EQ(is_hidden(t, *id), c.hidden) << "ends at " << c.me_start;
    }
}

TEST(TranscriptEcho, ThemChangesReCheckNearbyMeLines) {
    Transcript t;
    t.commit(Speaker::Me, "see you tomorrow", 1'000, 2'000);  // id 1
    t.commit(Speaker::Me, "great", 1'000, 2'000);             // id 2: never an echo
    t.commit(Speaker::Me, "see you tomorrow", 9'000, 9'500);  // id 3: too far away

    // The far side's partial now holds the same words: line 1 becomes an echo; lines 2 and 3 are not re-sent.
    auto changes = t.partial(Speaker::Them, "see you tomorrow then", 1'100, 2'100);  // id 4
    EXPECT_THAT(changes.hidden(), ElementsAre(1));
    EXPECT_THAT(ids(changes.lines()), ElementsAre(4));
    EXPECT_FALSE(is_hidden(t, 3));

    // The partial changes its words: line 1 is no longer an echo and comes back before the "them" line.
    changes = t.partial(Speaker::Them, "something else entirely", 1'100, 2'100);
    EXPECT_THAT(changes.hidden(), IsEmpty());
    EXPECT_THAT(ids(changes.lines()), ElementsAre(1, 4));
    EXPECT_FALSE(is_hidden(t, 1));
}

TEST(TranscriptEcho, HiddenMeLineThatStaysAnEchoReportsNothing) {
    Transcript t;
    t.commit(Speaker::Them, "we should ship it on friday", 0, 3'000);
    auto first = t.partial(Speaker::Me, "ship it", 500, 1'000);
    // A line that is an echo from its first partial is reported by id in the hidden list, although
    // it was never shown.
    EXPECT_THAT(first.hidden(), ElementsAre(2));
    // The text and the end both change, but the line was hidden before and stays hidden, so there
    // is nothing for a receiver to update.
    EXPECT_TRUE(t.partial(Speaker::Me, "ship it on friday", 500, 1'500).empty());
    EXPECT_TRUE(is_hidden(t, 2));
}

TEST(TranscriptEcho, RemovingAThemLineLeavesItsEchoHidden) {
    Transcript t;
    t.partial(Speaker::Them, "hello there", 0, 1'000);
    t.commit(Speaker::Me, "hello there", 0, 1'000);
    ASSERT_TRUE(is_hidden(t, 2));
    t.partial(Speaker::Them, "", 0, 0);
    EXPECT_TRUE(is_hidden(t, 2));
    EXPECT_THAT(ids(t.visible()), IsEmpty());
}

TEST(TranscriptNames, SetNameReportsOnlyVisibleChanges) {
    Transcript t;
    t.commit(Speaker::Them, "thanks everyone", 0, 1'000);  // id 1
    t.commit(Speaker::Me, "thanks everyone", 0, 1'000);    // id 2, hidden
    auto named = t.set_name(1, "Ann");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->name, std::optional<std::string>("Ann"));
    // A result means that a visible line changed. Repeating the same name, clearing a name that is
    // already absent and naming an unknown id all return nullopt.
    EXPECT_EQ(t.set_name(1, "Ann"), std::nullopt);
    EXPECT_TRUE(t.set_name(1, std::nullopt).has_value());
    EXPECT_EQ(t.set_name(1, std::nullopt), std::nullopt);
    EXPECT_EQ(t.set_name(99, "Ann"), std::nullopt);
    // A hidden line takes the name silently.
    EXPECT_EQ(t.set_name(2, "Bob"), std::nullopt);
    EXPECT_EQ(t.find(2)->name, std::optional<std::string>("Bob"));
}

TEST(TranscriptLines, VisibleIsOrderedByStartThenId) {
    Transcript t;
    t.commit(Speaker::Them, "later", 2'000, 2'500);  // 1
    t.commit(Speaker::Me, "first", 1'000, 1'200);    // 2
    t.commit(Speaker::Them, "same time", 1'000, 1'100);   // 3
    t.partial(Speaker::Me, "earliest", 0, 100);      // 4
    EXPECT_THAT(ids(t.visible()), ElementsAre(4, 2, 3, 1));
}

TEST(TranscriptLines, LineJsonKeepsKeyOrderAndAlwaysHasName) {
    Line line{7, Speaker::Them, "Hi \"you\"", true, 10, 20, std::nullopt};
    // Comparing the dumped text rather than parsed values makes the key order part of the check,
    // and shows an absent name written as null instead of left out.
    EXPECT_EQ(to_json(line).dump(),
              R"({"id":7,"speaker":"them","text":"Hi \"you\"","isFinal":true,"startMs":10,"endMs":20,"name":null})");
    line.speaker = Speaker::Me;
    line.name = "Ann";
    line.is_final = false;
    EXPECT_EQ(to_json(line).dump(),
              R"({"id":7,"speaker":"me","text":"Hi \"you\"","isFinal":false,"startMs":10,"endMs":20,"name":"Ann"})");
}

TEST(TranscriptWords, SplitsAtNonAlphanumericsAndLowerCases) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    // An apostrophe separates words, so "d'été" gives two. Digits and letters side by side stay
    // together, as in "2024年", and "²" and "½" count as word characters while "+" does not.
    const std::vector<Case> cases = {
        {"Hello, WORLD 42!", {"hello", "world", "42"}},
        {"", {}},
        {"  ...  ", {}},
        {"ÉCOLE d'été", {"école", "d", "été"}},
        {"ΟΔΟΣ", {"οδος"}},  // final sigma is lower-cased in its final form
        {"東京 2024年", {"東京", "2024年"}},
        {"x²+½", {"x²", "½"}},
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.text), c.words) << c.text;
}

TEST(TranscriptWords, CommonInOrder) {
    using W = std::vector<std::string>;
    struct Case {
        W a, b;
        std::size_t want;
    };
    // The count is the longest run of words found in both lists in the same order, gaps allowed.
    // In the last case "the" and "cat" are swapped, so only one of them can pair with "sat": 2,
    // not 3.
    const std::vector<Case> cases = {
        {{}, {"a"}, 0},
        {{"a"}, {}, 0},
        {{"a", "b", "c"}, {"a", "b", "c"}, 3},
        {{"a", "b", "c"}, {"c", "b", "a"}, 1},
        {{"a", "x", "b", "y", "c"}, {"a", "b", "c"}, 3},
        {{"the", "cat", "sat"}, {"a", "cat", "the", "sat"}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common_in_order(c.a, c.b), c.want);
        EXPECT_EQ(common_in_order(c.b, c.a), c.want);
    }
}

TEST(TranscriptSpeech, MergedSpans) {
    // Negative starts are cut to 0. The gap from 100 to 401 is 301 ms and keeps the spans apart,
    // while the 250 ms from 450 to 700 is bridged. The empty span at 900 is dropped before
    // merging, otherwise it would stretch the end from 800 to 900.
    EXPECT_THAT(merged_spans({{-50, 100}, {401, 450}, {700, 800}, {900, 900}}),
                ElementsAre(Span{0, 100}, Span{401, 800}));
    // The input need not be sorted, and a gap of exactly 300 ms is still bridged.
    EXPECT_THAT(merged_spans({{400, 500}, {0, 100}}), ElementsAre(Span{0, 500}));
    EXPECT_THAT(merged_spans({{0, 1'000}, {200, 300}, {-10, -5}}), ElementsAre(Span{0, 1'000}));
    EXPECT_THAT(merged_spans({}), IsEmpty());
}

TEST(TranscriptSpeech, SelfSpeechLeavesOutLinesMostlyCoveredByTheFarSide) {
    struct Case {
        std::int64_t covered;
        bool kept;
    };
    for (const auto& c : {Case{700, false}, Case{699, true}}) {
        Transcript t;
        // "Them" speech in two lines that merge, covering `covered` ms of the "me" line 10,000..11,000.
        t.commit(Speaker::Them, "a", 9'000, 9'800);
        // The 200 ms gap between the two lines is bridged, giving 9,000..10,700 in the first case.
        // Of that, 700 ms fall on the 1,000 ms "me" line, and 70 % is enough to leave it out; 699
        // ms is not. The words differ, so the line is not hidden as an echo.
        t.commit(Speaker::Them, "b", 10'000, 10'000 + c.covered);
        t.commit(Speaker::Me, "something unrelated here", 10'000, 11'000);
        const auto spans = t.self_speech();
        if (c.kept) {
            EXPECT_THAT(spans, ElementsAre(SpeechSpan{10.0, 11.0}));
        } else {
            EXPECT_THAT(spans, IsEmpty()) << c.covered;
        }
    }
}

TEST(TranscriptSpeech, SelfSpeechCountsOnlyFinalVisibleMeLines) {
    Transcript t;
    t.commit(Speaker::Me, "first", 1'000, 2'000);
    t.commit(Speaker::Me, "second", 2'200, 3'000);   // merges with the first: 200 ms gap
    t.commit(Speaker::Me, "third", 5'000, 5'000);    // empty span disappears
    t.partial(Speaker::Me, "still talking", 8'000, 9'000);
    t.commit(Speaker::Them, "echo me", 20'000, 21'000);
    t.commit(Speaker::Me, "echo me", 20'000, 21'000);  // hidden
    // The first two lines join into 1,000..3,000, given in seconds. The open line at 8,000 would
    // add a second span if it counted.
    EXPECT_THAT(t.self_speech(), ElementsAre(SpeechSpan{1.0, 3.0}));
    EXPECT_THAT(Transcript{}.self_speech(), IsEmpty());
}

TEST(TranscriptSpeech, ParticipantSpeechByNameInByteOrder) {
    Transcript t;
    // The name is set after the commit, using the id it returned, so each text passed here must be
    // non-empty.
    auto add = [&](const char* text, std::int64_t start, std::int64_t end, std::optional<std::string> name) {
        auto [id, changes] = t.commit(Speaker::Them, text, start, end);
        t.set_name(*id, std::move(name));
    };
    add("lower", 0, 1'000, "ann");
    add("upper", 1'000, 1'500, "Bob");
    add("first", 2'000, 2'500, "Ann");
    add("again", 2'700, 3'000, "Ann");
    add("nameless", 4'000, 5'000, std::nullopt);
    add("empty span", 6'000, 6'000, "Cy");
    t.partial(Speaker::Them, "unfinished", 7'000, 8'000);
    t.set_name(7, "Dee");
    const auto speech = t.participant_speech();
    // "Cy" has only an empty span and gets no entry at all, rather than an entry without spans.
    ASSERT_EQ(speech.size(), 3u);
    // Ann's two lines are 200 ms apart and join into 2.0..3.0. Names compare byte by byte, so
    // capitals come before small letters: "ann" is a separate participant and sorts after "Bob".
    EXPECT_EQ(speech[0], (ParticipantSpeech{"Ann", {{2.0, 3.0}}}));
    EXPECT_EQ(speech[1], (ParticipantSpeech{"Bob", {{1.0, 1.5}}}));
    EXPECT_EQ(speech[2], (ParticipantSpeech{"ann", {{0.0, 1.0}}}));
}

}  // namespace
}  // namespace tandrel::live_transcript::lines
