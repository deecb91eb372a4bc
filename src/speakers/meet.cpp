/*
 * Turns raw findings of a page walk into usable facts: a static text into a participant's name, a
 * parent table into the node that encloses the tiles, and a finished roster into one line of text.
 * The functions keep no state and depend only on their arguments.
 */
#include "speakers/meet.hpp"

#include "common/unicode.hpp"

#include <algorithm>

namespace tandrel::speakers::meet {

std::string Roster::describe() const {
    std::string out;
    for (const auto& tile : participants) {
        if (!out.empty()) out += ", ";
        if (tile.is_self) out += "self ";
        if (tile.name) {
            out += '"';
            out += *tile.name;
            out += '"';
        } else {
            out += "unnamed";
        }
        out += tile.speaking ? " speaking" : " quiet";
    }
    return out;
}

std::optional<std::string> tile_name(std::string_view text) {
    std::string joined;
    std::size_t length = 0;
    bool in_piece = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = unicode::decode_at(text, at);
        if (unicode::is_white_space(decoded.code_point)) {
            in_piece = false;
        } else {
            // The blank is added when the next piece starts, not when one ends, so white space at
            // either end leaves none: "  Ann \n Lee " becomes "Ann Lee" with a length of 7, the
            // blank included.
            if (!in_piece && !joined.empty()) {
                joined += ' ';
                ++length;
            }
            in_piece = true;
            unicode::append_utf8(joined, decoded.code_point);
            ++length;
        }
        // Counting as we go keeps a page's very long texts from being copied whole.
        if (length > kMaxNameLength) return std::nullopt;
        at += decoded.length;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::optional<std::size_t> survey(const std::vector<std::optional<std::size_t>>& parents,
                                  const std::vector<std::size_t>& tiles) {
    std::vector<std::vector<std::size_t>> paths;
    paths.reserve(tiles.size());
    for (std::size_t tile : tiles) {
        std::vector<std::size_t> path;
        for (std::optional<std::size_t> at = tile; at && *at < parents.size(); at = parents[*at]) {
            path.push_back(*at);
            if (path.size() > parents.size()) return std::nullopt;  // parents that loop: not a walk's table
        }
        std::reverse(path.begin(), path.end());
        paths.push_back(std::move(path));
    }
    // A tile index outside the table gives an empty path. As the first path it ends here; as a
    // later one it brings `common` down to 0 below.
    if (paths.empty() || paths.front().empty()) return std::nullopt;
    // Shrinks the first path to the prefix it shares with every other. With parents {none, 0, 1,
    // 1} and tiles {2, 3} the paths are 0-1-2 and 0-1-3, so `common` goes from 3 to 2 and node 1
    // is the answer.
    std::size_t common = paths.front().size();
    for (const auto& path : paths) {
        std::size_t same = 0;
        while (same < common && same < path.size() && path[same] == paths.front()[same]) ++same;
        common = same;
    }
    if (common == 0) return std::nullopt;
    return paths.front()[common - 1];
}

}  // namespace tandrel::speakers::meet
