/*
 * Splits an NV12 image into three tightly packed planes. Both source planes are measured against
 * their strides before anything is allocated, and the copy loops rely on that check for their
 * bounds.
 */
#include "media/nv12.hpp"

#include <cstring>

namespace tandrel::media::nv12 {
namespace {

// Whether `rows` rows of `row_bytes`, `stride` apart, fit in `size` bytes; written so nothing overflows.
bool plane_holds(std::size_t size, std::uint64_t rows, std::size_t stride, std::uint64_t row_bytes) {
    if (rows == 0 || row_bytes == 0) return true;
    if (size < row_bytes) return false;
    if (stride == 0) return true;
    // The last row needs no padding after it. Four rows of 6 bytes at stride 8 need 30 bytes: (30
    // - 6) / 8 = 3 passes, while 29 bytes give 2 and fail.
    return rows - 1 <= (size - row_bytes) / stride;
}

}  // namespace

Result<records::I420Frame> nv12_to_i420(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> luma,
                               std::size_t luma_bytes_per_row, std::span<const std::uint8_t> chroma,
                               std::size_t chroma_bytes_per_row) {
    const std::uint32_t chroma_width = chroma_extent(width);
    const std::uint32_t chroma_height = chroma_extent(height);
    // The 64-bit factor keeps the doubled chroma width from wrapping in 32 bits.
    if (!plane_holds(luma.size(), height, luma_bytes_per_row, width) ||
        !plane_holds(chroma.size(), chroma_height, chroma_bytes_per_row, std::uint64_t{2} * chroma_width)) {
        return fail("nv12 planes are too short for a {}x{} frame", width, height);
    }

    records::I420Frame frame;
    frame.width = width;
    frame.height = height;
    frame.y.resize(std::size_t{width} * height);
    frame.u.resize(std::size_t{chroma_width} * chroma_height);
    frame.v.resize(frame.u.size());

    // Skipping zero widths keeps memcpy away from the possibly null pointers of empty planes.
    for (std::uint32_t row = 0; row < height && width > 0; ++row) {
        std::memcpy(frame.y.data() + std::size_t{row} * width, luma.data() + row * luma_bytes_per_row, width);
    }
    std::uint8_t* u = frame.u.data();
    std::uint8_t* v = frame.v.data();
    for (std::uint32_t row = 0; row < chroma_height; ++row) {
        const std::uint8_t* pairs = chroma.data() + row * chroma_bytes_per_row;
        for (std::uint32_t column = 0; column < chroma_width; ++column) {
            *u++ = pairs[2 * column];
            *v++ = pairs[2 * column + 1];
        }
    }
    return frame;
}

}  // namespace tandrel::media::nv12
