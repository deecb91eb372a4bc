/*
 * Drives a reader that turns a browser window's accessibility tree into a roster of meeting
 * participants, against a simulated tree whose reads can be counted and made to fail. A full read
 * finds the browser by bundle id, takes the recorded window or else the first one with tiles, and
 * walks it depth first; name, speaking and own-tile marks come from inside each tile. It leaves
 * behind the tiles' container, which reads in the next five seconds walk alone. The tests move the
 * virtual clock or make a fresh reader to choose between the two kinds of read.
 */
#include "speakers/browser_reader.hpp"

#include "browser_fixture.hpp"
#include "diagnostics/capture.hpp"
#include "platform/accessibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tandrel::speakers::platform {
namespace {

using ::tandrel::platform::AxValue;
using ::tandrel::platform::sim::AxNode;
using ::tandrel::platform::sim::MeetPageShape;
using ::tandrel::platform::sim::MeetTile;
using meet::MEET_LAYOUT;
using meet::Participant;
using ::testing::ElementsAre;
namespace ax = ::tandrel::platform::ax;

using testing::kChrome;
using testing::kChromePid;

// Speaking comes before self here, so tile("Me", false, true) is the user's own quiet tile.
Participant tile(std::optional<std::string> name, bool speaking = false, bool self = false) {
    return Participant{std::move(name), speaking, self};
}

class Reader : public testing::BrowserFixture {
protected:
    // The reader shares the fixture's virtual clock, so a test decides when the cached container
    // expires.
    BrowserReader reader(std::uint32_t window_id = 41) {
        return BrowserReader(kChrome, window_id, std::nullopt, clock);
    }
    // Returns the new element's id, which serves as the parent of the next one; children keep the
    // order in which they are added, and the expected rosters rely on it.
    std::uint64_t group(std::uint64_t parent, std::vector<std::string> classes = {}) {
        return ax->add_node(kChromePid, AxNode{.role = "AXGroup", .classes = std::move(classes)}, parent);
    }
    std::uint64_t text(std::uint64_t parent, std::string value) {
        return ax->add_node(kChromePid, AxNode{.role = "AXStaticText", .value = std::move(value)}, parent);
    }
    std::uint64_t window(std::uint32_t id) {
        return ax->add_window(kChromePid, AxNode{.role = "AXWindow", .window_id = id});
    }
    diagnostics::Capture capture;
};

TEST_F(Reader, ReadsTheTilesOfAMeetingPageInPageOrder) {
    meet({{.name = "Me Myself", .self = true, .speaking = true}, {.name = "Ann"}, {.name = std::nullopt}});
    auto r = reader();
    auto roster = r.read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    EXPECT_THAT(roster->participants,
                ElementsAre(tile("Me Myself", true, true), tile("Ann"), tile(std::nullopt)));
    EXPECT_EQ(roster->describe(), R"(self "Me Myself" speaking, "Ann" quiet, unnamed quiet)");
    EXPECT_TRUE(capture.lines().empty());
    // The browser is asked once for its full accessibility tree.
    EXPECT_EQ(ax->enhanced(kChromePid), true);
}

// Three ways to have no roster: tiles but no process, the same pid under another bundle id, and
// the right browser showing a page without tiles. None of them is worth a log line.
TEST_F(Reader, NothingWithoutTheBrowserOrWithoutTiles) {
    host->remove_process(kChromePid);
    meet({{.name = "Ann"}});
    EXPECT_FALSE(reader().read(MEET_LAYOUT));

    host->add_process({.pid = kChromePid, .bundle_id = "com.apple.Safari"});
    EXPECT_FALSE(reader().read(MEET_LAYOUT));

    host->add_process({.pid = kChromePid, .bundle_id = kChrome});
    // The page with Ann is still in the tree under this pid and would be found now that Chrome is
    // back.
    ax->close_windows(kChromePid);
    auto page = window(41);
    text(group(page, {"other"}), "Welcome");
    EXPECT_FALSE(reader().read(MEET_LAYOUT));
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Reader, QuickReadsWalkOnlyTheContainerForFiveSeconds) {
    auto page = meet({{.name = "Ann"}, {.name = "Bob"}}, {.window_id = 41, .filler_before = 500, .filler_after = 500});
    auto r = reader();
    ASSERT_TRUE(r.read(MEET_LAYOUT));
    const auto full_classes = ax->reads_of("AXDOMClassList");
    // The 1,000 filler elements alone account for this many class reads, which makes the limit of
    // 50 below a clear sign that the filler was skipped.
    EXPECT_GT(full_classes, 1000u);

    ax->clear_calls();
    // Tiles are counted from zero, so this is Bob; seeing him speak proves that the quick read
    // fetches fresh values and does not repeat the old roster.
    page.set_speaking(*ax, 1, true);
    clock->advance(std::chrono::milliseconds(4999));
    auto quick = r.read(MEET_LAYOUT);
    ASSERT_TRUE(quick);
    EXPECT_THAT(quick->participants, ElementsAre(tile("Ann"), tile("Bob", true)));
    EXPECT_EQ(ax->reads_of("AXWindows"), 0u);
    EXPECT_LT(ax->reads_of("AXDOMClassList"), 50u);

    // Five seconds after the full read the whole window is walked again.
    ax->clear_calls();
    // 4,999 ms + 1 ms is five seconds since the full read. The quick read in between must not
    // restart that period, or this read would be quick as well.
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(r.read(MEET_LAYOUT));
    EXPECT_EQ(ax->reads_of("AXWindows"), 1u);
    EXPECT_EQ(ax->reads_of("AXDOMClassList"), full_classes);
}

// With a single tile the walk may start at the tile itself, so the starting element has to be
// tested too and not just what lies below it. Otherwise the second read would find nothing and go
// back to the window list.
TEST_F(Reader, OneTileIsItsOwnContainer) {
    auto page = meet({{.name = "Ann"}});
    auto r = reader();
    ASSERT_TRUE(r.read(MEET_LAYOUT));
    ax->clear_calls();
    auto again = r.read(MEET_LAYOUT);
    ASSERT_TRUE(again);
    EXPECT_THAT(again->participants, ElementsAre(tile("Ann")));
    EXPECT_EQ(ax->reads_of("AXWindows"), 0u);
}

// Only one second has passed, so it is the empty quick read, not the clock, that sends the same
// call on to a full read. Carol's grid lies outside the old container and can be found no other
// way.
TEST_F(Reader, ACachedContainerWithoutTilesFallsThroughToAFullRead) {
    auto page = meet({{.name = "Ann"}, {.name = "Bob"}});
    auto r = reader();
    ASSERT_TRUE(r.read(MEET_LAYOUT));
    // The page moves its tiles elsewhere: the old grid keeps no tile.
    for (auto t : page.tiles) ax->change(t, [](AxNode& n) { n.classes = std::vector<std::string>{"gone"}; });
    auto moved = group(page.window, {"new-grid"});
    auto carol = group(moved, {"dkjMxf"});
    text(carol, "Carol");

    ax->clear_calls();
    clock->advance(std::chrono::seconds(1));
    auto roster = r.read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    EXPECT_THAT(roster->participants, ElementsAre(tile("Carol")));
    EXPECT_EQ(ax->reads_of("AXWindows"), 1u);
}

TEST_F(Reader, TheRecordedWindowIsReadElseEveryWindowWithOneWarning) {
    auto first = meet({{.name = "Ann"}}, {.window_id = 41});
    auto second = meet({{.name = "Bob"}}, {.window_id = 42});

    auto recorded = reader(42);
    EXPECT_THAT(recorded.read(MEET_LAYOUT)->participants, ElementsAre(tile("Bob")));
    EXPECT_TRUE(capture.lines().empty());

    // Window id 0 (a screen recording) and an id the browser does not have: the first window with tiles.
    for (std::uint32_t id : {0u, 77u}) {
        auto r = reader(id);
        EXPECT_THAT(r.read(MEET_LAYOUT)->participants, ElementsAre(tile("Ann")));
        // Past the five seconds, so the second read looks for the window again and would repeat
        // the warning if the reader did not remember having given it.
        clock->advance(std::chrono::seconds(6));
        EXPECT_THAT(r.read(MEET_LAYOUT)->participants, ElementsAre(tile("Ann")));
    }
    EXPECT_THAT(capture.lines(),
                ElementsAre("speakers: the recorded window 0 is not among the browser's windows, reading the front one",
                            "speakers: the recorded window 77 is not among the browser's windows, reading the front one"));

    // Without the private window-id call nothing matches either.
    diagnostics::Capture later;
    // Before `::` only namespaces and types are looked up, so ax::error is the alias at the top
    // although ax-> is the fixture's member.
    ax->fail_window_ids(ax::error::failure);
    EXPECT_THAT(reader(42).read(MEET_LAYOUT)->participants, ElementsAre(tile("Ann")));
    EXPECT_EQ(later.lines().size(), 1u);
}

// The windows carry the same id 0 as the recording, yet the read must not settle on the first of
// them, which has no tiles. It also stops at Ann's window: rosters of several windows are not
// merged.
TEST_F(Reader, TilesInTwoWindowsComeFromTheFirstWindowThatHasAny) {
    auto empty = window(0);
    text(group(empty), "New Tab");
    meet({{.name = "Ann"}}, {.window_id = 0});
    meet({{.name = "Bob"}}, {.window_id = 0});
    auto roster = reader(0).read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    EXPECT_THAT(roster->participants, ElementsAre(tile("Ann")));
}

// A name is the first static text that has 1 to 80 characters once its runs of white space,
// no-break and ideographic spaces included, are single spaces and its ends are trimmed. 40 + 2 +
// 39 is 81 as written but 80 when collapsed, and passes; 40 + 1 + 40 stays 81 and is refused. An
// accented letter and 79 others are 81 bytes of UTF-8 but 80 characters, so bytes are not what is
// counted.
TEST_F(Reader, TileNames) {
    struct Case {
        std::vector<std::string> texts;  // static texts of the tile, in document order
        std::optional<std::string> name;
    };
    const std::string long81(81, 'x');
    const std::string long80(80, 'y');
    const std::vector<Case> cases{
        {{long81, "Ann"}, "Ann"},
        {{long80, "Ann"}, long80},
        {{"   ", "\t\n", "Ann"}, "Ann"},
        {{"  Ann \n\n  Marie\u00a0 Smith "}, "Ann Marie Smith"},
        {{"\u00c9lodie \u3000 M\u00fcller"}, "\u00c9lodie M\u00fcller"},
        {{std::string(40, 'a') + "  " + std::string(39, 'b')}, std::string(40, 'a') + " " + std::string(39, 'b')},
        {{std::string(40, 'a') + "  " + std::string(40, 'b')}, std::nullopt},
        {{"\u00e9" + std::string(79, 'z')}, "\u00e9" + std::string(79, 'z')},
        {{}, std::nullopt},
    };
    auto w = window(41);
    auto grid = group(w, {"grid"});
    std::vector<std::optional<std::string>> expected;
    for (const auto& c : cases) {
        auto root = group(grid, {"dkjMxf"});
        // One level down, so that the name has to be searched for in the whole tile and not just
        // among its direct children.
        auto inner = group(root);
        for (const auto& t : c.texts) text(inner, t);
        expected.push_back(c.name);
    }
    // A value that is not a static text's is not a name.
    auto button = group(grid, {"dkjMxf"});
    ax->add_node(kChromePid, AxNode{.role = "AXButton", .value = "Pin Ann"}, button);
    expected.push_back(std::nullopt);

    auto roster = reader().read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    // Must stop the test on a mismatch, since the loop indexes both lists. A tile without a usable
    // name still takes its place in the roster.
    ASSERT_EQ(roster->participants.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(roster->participants[i].name, expected[i]) << i;
}

TEST_F(Reader, OwnTileAndSpeakingWithinTheTilesFirst400Elements) {
    auto w = window(41);
    auto grid = group(w, {"grid"});
    // The own-tile class on the root alone makes a tile, and the user's.
    auto own = group(grid, {"aGWPv"});
    text(own, "Me");
    // Speaking shown by the 400th element visited counts; by the 401st it does not.
    for (std::size_t position : {400u, 401u}) {
        auto root = group(grid, {"dkjMxf"});
        // The root is the 1st element visited, so position 400 gets 398 plain groups (i = 2 to
        // 399) and the marked group comes 400th.
        for (std::size_t i = 2; i < position; ++i) group(root);
        group(root, {"IisKdb", "kssMZb"});
    }
    auto roster = reader().read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    EXPECT_THAT(roster->participants, ElementsAre(tile("Me", false, true), tile(std::nullopt, true), tile(std::nullopt)));
}

TEST_F(Reader, AWindowLargerThanTheBudgetIsCutWithOneWarning) {
    // Very deep: the tiles lie below 12,000 elements of one chain.
    auto w = window(41);
    auto at = w;
    for (int i = 0; i < 12'000; ++i) at = group(at);
    text(group(at, {"dkjMxf"}), "Ann");
    auto r = reader();
    EXPECT_FALSE(r.read(MEET_LAYOUT));
    // Cut short again, but the reader has already warned and stays quiet.
    EXPECT_FALSE(r.read(MEET_LAYOUT));
    EXPECT_THAT(capture.lines(), ElementsAre("speakers: the page walk stopped at 12000 nodes, tiles past it are missed"));

    // Very wide: 11,998 siblings before the grid still leave room for the tile, found as the 12,000th.
    diagnostics::Capture later;
    ax->close_windows(kChromePid);
    auto wide = window(41);
    // The window is the 1st element and these bring the count to 11,998; the grid is the 11,999th
    // and the tile the 12,000th. Bob's text would be one too many, yet it is read without a
    // warning: a tile's contents do not count against the page's budget.
    for (int i = 0; i < 11'997; ++i) group(wide);
    auto grid = group(wide, {"grid"});
    text(group(grid, {"dkjMxf"}), "Bob");
    // A fresh reader, because r has given its warning and could not show a second one.
    auto roster = reader().read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    EXPECT_THAT(roster->participants, ElementsAre(tile("Bob")));
    EXPECT_TRUE(later.lines().empty());
}

TEST_F(Reader, CyclesEndAtTheBudget) {
    auto w = window(41);
    auto loop = group(w, {"loop"});
    auto inner = group(loop);
    // Nothing remembers visited elements: the walk goes round loop and inner until its 12,000
    // visits are spent.
    ax->add_edge(inner, loop);  // an element that contains its own ancestor
    auto page = group(w, {"grid"});
    text(group(page, {"dkjMxf"}), "Ann");
    auto r = reader();
    // Depth first, the cycle takes the whole budget before the grid is reached.
    EXPECT_FALSE(r.read(MEET_LAYOUT));
    EXPECT_EQ(capture.lines().size(), 1u);

    // A cycle inside a tile ends at the tile's budget; the tile before it is read.
    ax->close_windows(kChromePid);
    auto w2 = window(41);
    auto grid = group(w2, {"grid"});
    auto t = group(grid, {"dkjMxf"});
    text(t, "Bob");
    auto spin = group(t);
    // The cycle leads back to the tile's own root, which must not be listed as a second
    // participant. Bob's text comes before the cycle, so the name is found.
    ax->add_edge(spin, t);
    auto roster = reader().read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    EXPECT_THAT(roster->participants, ElementsAre(tile("Bob")));
}

TEST_F(Reader, FailingAndOddAttributesReadAsEmpty) {
    auto page = meet({{.name = "Ann", .speaking = true}, {.name = "Bob"}});
    // Children that are not elements are skipped; a failing child list hides that subtree.
    ax->add_stray_child(page.grid, AxValue::of_string("not an element"));
    ax->add_stray_child(page.grid, AxValue::of_number(3));
    // Bob's tile is recognised by its own classes and stays in the roster; only the name below it
    // is lost. Ann likewise turns quiet when her indicator's classes cannot be read.
    ax->fail_reads("AXChildren", ax::error::cannot_complete, page.tiles[1]);
    ax->fail_reads("AXDOMClassList", ax::error::attribute_unsupported, page.indicators[0]);
    auto roster = reader().read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    EXPECT_THAT(roster->participants, ElementsAre(tile("Ann"), tile(std::nullopt)));

    // No windows at all: no recorded window among them either.
    ax->fail_reads("AXWindows", ax::error::cannot_complete, std::nullopt, 1);
    // A new reader has no cached container and must ask for the windows. The failed list counts as
    // an empty one, so the warning comes although there is no front window to read.
    EXPECT_FALSE(reader().read(MEET_LAYOUT));
    EXPECT_THAT(capture.lines(),
                ElementsAre("speakers: the recorded window 41 is not among the browser's windows, reading the front one"));
}

TEST_F(Reader, TheEnhancedInterfaceIsAskedForOncePerBrowserProcess) {
    meet({{.name = "Ann"}});
    ax->fail_writes("AXEnhancedUserInterface", ax::error::attribute_unsupported);
    auto r = reader();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(r.read(MEET_LAYOUT));
        // Makes each pass a full read; the refused request is still neither repeated nor logged
        // again, and the tiles are read without it.
        clock->advance(std::chrono::seconds(6));
    }
    EXPECT_THAT(capture.lines(),
                ElementsAre("speakers: the browser did not take AXEnhancedUserInterface: AXError(-25205)"));

    // A new browser process is asked again.
    host->remove_process(kChromePid);
    // The same reader goes on with a new pid, so what it remembers about the request has to be
    // tied to the process. The write still fails, which gives the second line.
    host->add_process({.pid = kChromePid + 1, .bundle_id = kChrome});
    ::tandrel::platform::sim::MeetPage::build(*ax, kChromePid + 1, {.window_id = 41}, {{.name = "Bob"}});
    auto roster = r.read(MEET_LAYOUT);
    ASSERT_TRUE(roster);
    EXPECT_THAT(roster->participants, ElementsAre(tile("Bob")));
    EXPECT_EQ(capture.lines().size(), 2u);
}

}  // namespace
}  // namespace tandrel::speakers::platform
