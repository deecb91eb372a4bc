#pragma once

// The picture every capture path delivers and the video encoder takes.

#include <cstdint>
#include <vector>

namespace tandrel::records {

// Three tightly packed planes; the chroma planes are ceil(width / 2) x ceil(height / 2).
struct I420Frame {
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace tandrel::records
