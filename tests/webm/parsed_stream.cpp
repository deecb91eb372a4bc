/*
 * Walks the bytes once from front to back, reading an id and a size on each pass and then either
 * stepping into the element or taking its payload whole. No stack is kept: an unknown size gives
 * no end to return to, so two variables record whether the segment and a cluster have been
 * entered. A failure sets the error and returns what was gathered so far, so callers must check it
 * before using the lists.
 */
#include "webm/parsed_stream.hpp"

#include "webm/element_ids.hpp"

namespace tandrel::testing {
namespace {

struct Cursor {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;

    bool done() const { return at >= bytes.size(); }

    // Element IDs keep their length marker.
    std::optional<std::uint64_t> id() {
        if (done()) return std::nullopt;
        const std::uint8_t first = bytes[at];
        // Counts up to the first set bit: 1A is 0001 1010, so four bytes. A first byte below 10
        // would need more than four and is refused.
        int length = 1;
        while (length <= 4 && !(first & (0x80 >> (length - 1)))) ++length;
        if (length > 4 || at + length > bytes.size()) return std::nullopt;
        std::uint64_t value = 0;
        for (int i = 0; i < length; ++i) value = value << 8 | bytes[at + i];
        at += length;
        return value;
    }

    // Sizes drop their marker; all value bits set means unknown (answered as UINT64_MAX).
    std::optional<std::uint64_t> size() {
        if (done()) return std::nullopt;
        const std::uint8_t first = bytes[at];
        int length = 1;
        while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
        if (length > 8 || at + length > bytes.size()) return std::nullopt;
        // For 40 7F the length is 2, the marker is masked off to leave 0, and the next byte makes
        // 127.
        std::uint64_t value = first & (0xFF >> length);
        // With eight bytes the mask is 0, so the first byte 01 counts as all ones and the seven
        // bytes after it decide.
        bool all_ones = value == (0xFFu >> length);
        for (int i = 1; i < length; ++i) {
            value = value << 8 | bytes[at + i];
            all_ones = all_ones && bytes[at + i] == 0xFF;
        }
        at += length;
        return all_ones ? UINT64_MAX : value;
    }
};

constexpr std::uint64_t number(webm::ElementId id) { return static_cast<std::uint64_t>(id); }
constexpr std::uint64_t ebml_id = number(webm::ElementId::ebml);
constexpr std::uint64_t segment_id = number(webm::ElementId::segment);
constexpr std::uint64_t cluster_id = number(webm::ElementId::cluster);
constexpr std::uint64_t timestamp_id = number(webm::ElementId::timestamp);
constexpr std::uint64_t simple_block_id = number(webm::ElementId::simple_block);

}  // namespace

ParsedStream parse_stream(std::span<const std::uint8_t> bytes) {
    ParsedStream stream;
    Cursor cursor{bytes};
    // Empty before any cluster, -1 once a cluster header is read, then the cluster's time.
    std::optional<std::int64_t> cluster;
    bool in_segment = false;

    while (!cursor.done()) {
        const std::size_t element_start = cursor.at;
        const auto id = cursor.id();
        const auto size = cursor.size();
        if (!id || !size) {
            stream.error = "truncated element header at " + std::to_string(element_start);
            return stream;
        }
        // Once a cluster is open, everything except another cluster header counts as its child.
        const bool top_level = !cluster || *id == cluster_id;
        if (top_level) stream.top_level_ids.push_back(*id);

        if (*id == segment_id || *id == cluster_id) {
            if (*size != UINT64_MAX) {
                stream.error = "segment or cluster with a known size";
                return stream;
            }
            if (*id == segment_id) {
                in_segment = true;
            } else {
                if (!in_segment) {
                    stream.error = "cluster outside the segment";
                    return stream;
                }
                if (stream.clusters.empty()) stream.header_bytes = element_start;
                cluster = -1;  // until its Timestamp arrives
            }
            continue;
        }
        // The cursor never passes the end, so this subtraction cannot wrap, whatever size the
        // stream claims.
        if (*size == UINT64_MAX || *size > bytes.size() - cursor.at) {
            stream.error = "element overruns the stream at " + std::to_string(element_start);
            return stream;
        }
        const auto payload = bytes.subspan(cursor.at, *size);
        // Moving on before the payload is interpreted leaves every branch below at the next
        // element.
        cursor.at += *size;

        if (*id == timestamp_id && cluster) {
            std::int64_t value = 0;
            // Big-endian: 13 88 gives 5000.
            for (std::uint8_t b : payload) value = value << 8 | b;
            cluster = value;
            stream.clusters.push_back(value);
        } else if (*id == simple_block_id) {
            // The four bytes are track, two of relative time, and flags. The track must be in
            // one-byte form, high bit set: 82 is track 2.
            if (!cluster || *cluster < 0 || payload.size() < 4 || (payload[0] & 0x80) == 0) {
                stream.error = "block outside a timed cluster or too short";
                return stream;
            }
            ParsedBlock block;
            block.track = payload[0] & 0x7F;
            block.cluster = *cluster;
            // The cast restores the sign, so FF FF reads as -1.
            block.relative = static_cast<std::int16_t>(payload[1] << 8 | payload[2]);
            block.key = (payload[3] & 0x80) != 0;
            block.data.assign(payload.begin() + 4, payload.end());
            stream.blocks.push_back(std::move(block));
        } else if (*id != ebml_id && cluster) {
            stream.error = "unexpected element inside a cluster";
            return stream;
        }
    }
    if (stream.clusters.empty()) stream.header_bytes = bytes.size();
    return stream;
}

}  // namespace tandrel::testing
