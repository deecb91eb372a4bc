/*
 * Exercises the page dump at three levels: the text of a single line, DumpFile on its own, and
 * BrowserReader walking a simulated accessibility tree under a virtual clock. The fixture gives
 * each test its own directory and log capture, so results are judged by the file's bytes and by
 * the logged lines. The simulated pages hold no tiles, so each read returns false, and the dump
 * has to appear regardless.
 */
#include "speakers/page_dump.hpp"

#include "browser_fixture.hpp"
#include "diagnostics/capture.hpp"
#include "speakers/browser_reader.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tandrel::speakers::platform {
namespace {

using ::tandrel::platform::sim::AxNode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kChrome;
using testing::kChromePid;

// A file that can't be opened reads as an empty string, so a missing dump shows up as a failed
// comparison.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DumpLine, Format) {
    EXPECT_EQ(dump_line(2, "AXGroup", {"a", "b"}, {"x", "y"}), "    AXGroup [a.b] x | y");
    // Without a role, classes or texts the brackets and the space on either side of them remain.
    EXPECT_EQ(dump_line(0, std::nullopt, {}, {}), " [] ");
    EXPECT_EQ(dump_line(1, "AXStaticText", {}, {"Ann"}), "  AXStaticText [] Ann");
}

class Dump : public testing::BrowserFixture {
protected:
    tandrel::testing::TempDir dir;
    diagnostics::Capture capture;
};

TEST_F(Dump, EveryFullReadAppendsThePictureOfAllWindows) {
    auto w = ax->add_window(kChromePid, AxNode{.role = "AXWindow", .title = "Meet", .window_id = 41});
    auto g = ax->add_node(kChromePid, AxNode{.role = "AXGroup", .classes = std::vector<std::string>{"a", "b"}}, w);
    // The empty value leaves neither text nor separator behind: the expected line ends in "x | y".
    ax->add_node(kChromePid, AxNode{.role = "AXGroup", .value = "", .title = "x", .description = "y"}, g);
    ax->add_node(kChromePid, AxNode{}, w);

    const auto path = dir / "dump.txt";
    BrowserReader reader(kChrome, 41, path, clock);
    EXPECT_FALSE(reader.read(meet::MEET_LAYOUT));  // no tiles: the dump is still written
    clock->advance(std::chrono::milliseconds(1500));
    EXPECT_FALSE(reader.read(meet::MEET_LAYOUT));

    // The last line starts with three spaces: two of indent for depth 1, then the one that follows
    // the absent role.
    const std::string picture = "AXWindow [] Meet\n  AXGroup [a.b] \n    AXGroup [] x | y\n   [] \n";
    // Headers carry UTC milliseconds, so the start in seconds is scaled by 1000 and the second
    // header lies exactly the advanced 1500 later.
    const std::int64_t start = std::int64_t{runtime::VirtualClock::default_utc_start_seconds} * 1000;
    EXPECT_EQ(read_text(path), "=== " + std::to_string(start) + "\n" + picture + "=== " +
                                   std::to_string(start + 1500) + "\n" + picture);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Dump, ADumpWalkEndsAfter40000Lines) {
    auto w = ax->add_window(kChromePid, AxNode{.role = "AXWindow", .window_id = 41});
    // With the window this makes 40,101 nodes, 101 more than the dump takes.
    for (int i = 0; i < 40'100; ++i) ax->add_node(kChromePid, AxNode{.role = "AXGroup"}, w);
    ax->keep_calls(false);
    const auto path = dir / "dump.txt";
    BrowserReader reader(kChrome, 41, path, clock);
    EXPECT_FALSE(reader.read(meet::MEET_LAYOUT));
    std::istringstream text(read_text(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // One header, 40,000 node lines and the closing notice.
    ASSERT_EQ(lines.size(), 1 + 40'000 + 1u);
    EXPECT_EQ(lines.back(), "stopped at 40000 nodes");
}

TEST_F(Dump, ACycleEndsAtTheSizeLimitWithoutHoldingMore) {
    // Every turn of the cycle is one level deeper, so its lines grow: the limit ends the walk early.
    auto w = ax->add_window(kChromePid, AxNode{.role = "AXWindow", .window_id = 41});
    auto loop = ax->add_node(kChromePid, AxNode{.role = "AXGroup"}, w);
    ax->add_edge(loop, loop);
    ax->keep_calls(false);
    BrowserReader reader(kChrome, 41, dir / "dump.txt", clock);
    EXPECT_FALSE(reader.read(meet::MEET_LAYOUT));
    // At depth d a line takes 2d + 12 bytes, so roughly 8,190 levels fill the 67108864 bytes, long
    // before 40,000 lines. The walk for tiles has its own limit of 12000 nodes and logs
    // separately, after the dump.
    EXPECT_THAT(capture.lines(), ElementsAre("speakers: the page dump has reached 67108864 bytes, no more is written",
                                             "speakers: the page walk stopped at 12000 nodes, tiles past it are missed"));
}

TEST_F(Dump, OnlyARegularFileIsWrittenNeverThroughALink) {
    const auto target = dir / "elsewhere.txt";
    { std::ofstream(target) << "kept\n"; }
    const auto link = dir / "link.txt";
    std::filesystem::create_symlink(target, link);
    DumpFile(link).append(7, {"line"});
    EXPECT_EQ(read_text(target), "kept\n");

    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    DumpFile(fifo).append(7, {"line"});  // no reader: refused, never blocks

    DumpFile(dir.path()).append(7, {"line"});
    // Link, fifo and directory are each refused with one logged line, and none of them throws.
    ASSERT_EQ(capture.lines().size(), 3u);
    for (const auto& line : capture.lines()) EXPECT_THAT(line, HasSubstr("speakers: could not write the page dump: "));

    // An existing regular file is appended to, its permissions left as they were.
    const auto existing = dir / "existing.txt";
    { std::ofstream(existing) << "before\n"; }
    ::chmod(existing.c_str(), 0640);
    DumpFile(existing).append(7, {"a", "b"});
    EXPECT_EQ(read_text(existing), "before\n=== 7\na\nb\n");
    struct stat info {};
    ASSERT_EQ(::stat(existing.c_str(), &info), 0);
    // 0640 differs from the 0600 a new dump gets, so resetting the mode on append would show here.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(Dump, TheFileStopsGrowingAtItsLimitWithOneLine) {
    const auto path = dir / "dump.txt";
    DumpFile file(path, 40);
    // The header "=== 1" and the ten digits, each with its newline: 6 + 11.
    file.append(1, {"0123456789"});  // 17 bytes
    file.append(2, {"0123456789"});  // 34
    file.append(3, {"0123456789"});  // would be 51: refused
    file.append(4, {""});            // stays refused
    // The refused third append leaves nothing behind, not even its header, although 6 bytes were
    // still free.
    EXPECT_EQ(read_text(path), "=== 1\n0123456789\n=== 2\n0123456789\n");
    // Two appends were refused, but the limit is logged once.
    EXPECT_THAT(capture.lines(), ElementsAre("speakers: the page dump has reached 40 bytes, no more is written"));
}

}  // namespace
}  // namespace tandrel::speakers::platform
