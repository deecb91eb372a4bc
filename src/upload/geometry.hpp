#pragma once

// Where the bytes of a recording go: numbered parts of PART_SIZE from the start of the file, and tails
// that deliver what lies past the committed parts while the file grows.
//
// Part n (from 1) covers [(n - 1) * PART_SIZE, n * PART_SIZE); only the last part, sent when the file is
// complete, is shorter. The committed parts always form an unbroken run from part 1, so the committed
// length is their count times PART_SIZE.

#include <cstdint>
#include <optional>

namespace tandrel::upload::uploader {

inline constexpr std::uint64_t PART_SIZE = 8ull * 1024 * 1024;
inline constexpr std::uint64_t TAIL_MIN = 64ull * 1024;

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

inline std::uint64_t committed_length(std::uint64_t committed_parts) { return committed_parts * PART_SIZE; }

// The tail to ship when `written` bytes exist: it starts where both the committed parts and the tails
// shipped so far end, and goes only when at least TAIL_MIN new bytes are there (at most PART_SIZE of them).
std::optional<ByteRange> next_tail(std::uint64_t written, std::uint64_t committed_length,
                                   std::uint64_t tail_shipped_bytes);

}  // namespace tandrel::upload::uploader
