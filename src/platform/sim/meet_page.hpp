#pragma once

// A browser window holding a video meeting's page, as its accessibility tree shows it: a few levels of
// page structure, then a grid of participant tiles. Each tile is a group with the tile class (the user's
// own tile also has the own-tile class), the participant's name as a static text a few levels down, and
// an indicator whose classes gain the speaking class while the participant speaks.

#include "platform/sim/accessibility_host.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

// The page's own class names.
inline constexpr const char* kMeetTileClass = "dkjMxf";
inline constexpr const char* kMeetOwnTileClass = "aGWPv";
inline constexpr const char* kMeetSpeakingClass = "kssMZb";

struct MeetTile {
    std::optional<std::string> name;
    bool self = false;
    bool speaking = false;
};

struct MeetPageShape {
    std::uint32_t window_id = 0;
    std::string title = "Meet";
    std::size_t wrapper_depth = 6;   // page structure above the grid
    std::size_t filler_before = 0;   // elements of other page parts (toolbars, chat) before the grid
    std::size_t filler_after = 0;    // and after it
};

class MeetPage {
public:
    static MeetPage build(AccessibilityHost& host, std::int32_t pid, const MeetPageShape& shape,
                          const std::vector<MeetTile>& tiles);

    // Adds a tile at the end of the grid; answers its index.
    std::size_t add_tile(AccessibilityHost& host, const MeetTile& tile);
    void set_speaking(AccessibilityHost& host, std::size_t tile, bool speaking) const;

    std::int32_t pid = 0;
    std::uint64_t window = 0;
    std::uint64_t grid = 0;
    std::vector<std::uint64_t> tiles;
    std::vector<std::uint64_t> indicators;
};

// `count` plain elements under `parent`, about `fan_out` children each, in document order.
void add_filler(AccessibilityHost& host, std::int32_t pid, std::uint64_t parent, std::size_t count,
                std::size_t fan_out = 8);

}  // namespace tandrel::platform::sim
