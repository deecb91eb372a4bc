#pragma once

// Planar 4:2:0 frames, and the conversion from the biplanar NV12 layout that screen capture delivers.

#include "common/result.hpp"
#include "records/i420_frame.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tandrel::media::nv12 {

// Chroma extent of a dimension: odd sizes keep their last column and row.
constexpr std::uint32_t chroma_extent(std::uint32_t size) { return size - size / 2; }

// Copies the luma rows and splits the interleaved Cb/Cr rows, skipping each plane's row padding.
// A plane too short for the rows it must hold is an error rather than a read past its end.
Result<records::I420Frame> nv12_to_i420(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> luma,
                               std::size_t luma_bytes_per_row, std::span<const std::uint8_t> chroma,
                               std::size_t chroma_bytes_per_row);

}  // namespace tandrel::media::nv12
