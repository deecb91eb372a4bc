#pragma once

// What one reading of a Google Meet page yields: the participant tiles in page order, and the class names
// the page's structure is recognised by.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::speakers::meet {

// The class names the reader keys on; they are the contract with the meeting page.
struct Layout {
    std::string_view tile;      // root element of a participant tile
    std::string_view own_tile;  // root of the user's own tile (also a tile root)
    std::string_view speaking;  // an element inside a tile that shows the participant is speaking
};

inline constexpr Layout MEET_LAYOUT{.tile = "dkjMxf", .own_tile = "aGWPv", .speaking = "kssMZb"};

struct Participant {
    std::optional<std::string> name;
    bool speaking = false;
    bool is_self = false;  // the user's own tile

    friend bool operator==(const Participant&, const Participant&) = default;
};

struct Roster {
    std::vector<Participant> participants;  // page order

    // One text per tile, joined with ", ": `self "Ann" speaking, "Bob" quiet`, `unnamed quiet`.
    std::string describe() const;

    friend bool operator==(const Roster&, const Roster&) = default;
};

// Names longer than this (in Unicode scalar values) are not names but other texts of the tile.
inline constexpr std::size_t kMaxNameLength = 80;

// A static text as a tile's name: its pieces between Unicode white space joined with single blanks; none
// when nothing is left or it is longer than kMaxNameLength.
std::optional<std::string> tile_name(std::string_view text);

// The node indices from the walk's root down to each tile (paths), given every node's parent index (none
// for the root): the index of the deepest node that contains every tile. For a single tile, the tile.
std::optional<std::size_t> survey(const std::vector<std::optional<std::size_t>>& parents,
                                  const std::vector<std::size_t>& tiles);

}  // namespace tandrel::speakers::meet
