/*
 * Builds a meeting page's accessibility tree inside the host and keeps the ids needed to change it
 * later. The build runs from the window down, as each node needs its parent's id. The first tiles
 * and later ones both go through add_tile, which keeps the tile and indicator lists the same
 * length, so one index serves both. Speaking is held only in the host's nodes, not in the page
 * object.
 */
#include "platform/sim/meet_page.hpp"

#include <deque>

namespace tandrel::platform::sim {
namespace {

AxNode group(std::vector<std::string> classes = {}) {
    return AxNode{.role = "AXGroup", .classes = std::move(classes)};
}

std::vector<std::string> indicator_classes(bool speaking) {
    std::vector<std::string> classes{"IisKdb", "gjg47c"};
    if (speaking) classes.push_back(kMeetSpeakingClass);
    return classes;
}

}  // namespace

// With a count of 10 and a fan-out of 3, the parent gets three children, the first two of those
// get three each and the third gets one. A fan-out of 0 adds nothing, as the queue runs empty.
void add_filler(AccessibilityHost& host, std::int32_t pid, std::uint64_t parent, std::size_t count,
                std::size_t fan_out) {
    // Breadth first, so the filler is a bushy tree rather than one long chain.
    std::deque<std::uint64_t> open{parent};
    std::size_t made = 0;
    while (made < count && !open.empty()) {
        const std::uint64_t at = open.front();
        open.pop_front();
        for (std::size_t i = 0; i < fan_out && made < count; ++i, ++made) {
            // Counted from 0, elements 4, 9, 14 and so on are texts. They join the queue too, so
            // they can have children.
            const bool text = made % 5 == 4;
            auto id = host.add_node(pid,
                                    text ? AxNode{.role = "AXStaticText", .value = "Turn on captions"}
                                         : group({"VfPpkd-Bz112c", "LgbsSe"}),
                                    at);
            open.push_back(id);
        }
    }
}

MeetPage MeetPage::build(AccessibilityHost& host, std::int32_t pid, const MeetPageShape& shape,
                         const std::vector<MeetTile>& tiles) {
    MeetPage page;
    page.pid = pid;
    page.window = host.add_window(pid, AxNode{.role = "AXWindow", .title = shape.title, .window_id = shape.window_id});
    auto web = host.add_node(pid, AxNode{.role = "AXWebArea", .title = shape.title}, page.window);
    if (shape.filler_before > 0) {
        add_filler(host, pid, host.add_node(pid, group({"pHsCke"}), web), shape.filler_before);
    }
    std::uint64_t at = web;
    // A depth of 0 puts the grid directly under the web area.
    for (std::size_t i = 0; i < shape.wrapper_depth; ++i) at = host.add_node(pid, group({"T4LgNb"}), at);
    page.grid = host.add_node(pid, group({"axUSnc", "P9KVBf"}), at);
    if (shape.filler_after > 0) {
        add_filler(host, pid, host.add_node(pid, group({"R3Gmyc"}), web), shape.filler_after);
    }
    // Tiles come last because add_tile hangs them under the page's grid, which must be set by
    // then.
    for (const auto& tile : tiles) page.add_tile(host, tile);
    return page;
}

std::size_t MeetPage::add_tile(AccessibilityHost& host, const MeetTile& tile) {
    std::vector<std::string> classes{kMeetTileClass, "oZRSLe"};
    if (tile.self) classes.push_back(kMeetOwnTileClass);
    auto root = host.add_node(pid, group(classes), grid);
    auto video = host.add_node(pid, group({"p2hjYe"}), root);
    host.add_node(pid, AxNode{.role = "AXImage", .description = "video"}, video);
    auto label = host.add_node(pid, group({"dwSJ2e"}), root);
    auto inner = host.add_node(pid, group({"XEazBc"}), label);
    // A tile without a name keeps its label groups but has no text node, unlike an empty name,
    // which gives a text with an empty value.
    if (tile.name) host.add_node(pid, AxNode{.role = "AXStaticText", .value = *tile.name}, inner);
    auto indicator = host.add_node(pid, group(indicator_classes(tile.speaking)), root);
    tiles.push_back(root);
    indicators.push_back(indicator);
    return tiles.size() - 1;
}

void MeetPage::set_speaking(AccessibilityHost& host, std::size_t tile, bool speaking) const {
    if (tile >= indicators.size()) return;
    // Replaces the whole class list, so going silent needs no search for the speaking class.
    host.change(indicators[tile], [speaking](AxNode& node) { node.classes = indicator_classes(speaking); });
}

}  // namespace tandrel::platform::sim
