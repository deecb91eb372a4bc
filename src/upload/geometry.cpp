/*
 * Picks the next stretch of a growing file to send as a tail.
 */
#include "upload/geometry.hpp"

#include <algorithm>

namespace tandrel::upload::uploader {

std::optional<ByteRange> next_tail(std::uint64_t written, std::uint64_t committed_length,
                                   std::uint64_t tail_shipped_bytes) {
    const std::uint64_t base = std::max(committed_length, tail_shipped_bytes);
    // Testing written < base first keeps the unsigned subtraction from wrapping around.
    if (written < base || written - base < TAIL_MIN) return std::nullopt;
    return ByteRange{base, std::min(written - base, PART_SIZE)};
}

}  // namespace tandrel::upload::uploader
