#pragma once

// An independent, minimal reader of the streams the muxer writes: it walks the element tree as a
// reader would (unknown-size Segment and Clusters included) and lists clusters and blocks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandrel::testing {

struct ParsedBlock {
    int track = 0;
    std::int64_t cluster = 0;
    int relative = 0;
    bool key = false;
    std::vector<std::uint8_t> data;

    std::int64_t time() const { return cluster + relative; }
};

struct ParsedStream {
    std::vector<std::int64_t> clusters;
    std::vector<ParsedBlock> blocks;
    std::size_t header_bytes = 0;  // everything before the first cluster
    std::vector<std::uint64_t> top_level_ids;  // in order: EBML, Segment, then the Segment's children
    std::optional<std::string> error;  // set when the bytes are not a well-formed stream
};

ParsedStream parse_stream(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::testing
