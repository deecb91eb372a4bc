#pragma once

// The pictures the simulated host's screen capture delivers: NV12 frames that show which window (or
// display) is captured and a counter that moves with every frame. Both are written as two rows of 32
// black-or-white cells near the top, readable back from the luma plane exactly (the frames are never
// compressed on the way), and drawn as a background tint and a bar that moves across the lower half, so a
// person watching the video sees the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tandrel::platform::sim {

struct FrameMarks {
    std::uint32_t source = 0;   // the window id, or the display id of a screen capture
    std::uint32_t counter = 0;  // the frame's number in its stream, from 0
    friend bool operator==(const FrameMarks&, const FrameMarks&) = default;
};

struct Nv12Picture {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;  // interleaved Cb, Cr
    std::size_t luma_bytes_per_row = 0;
    std::size_t chroma_bytes_per_row = 0;
    std::size_t chroma_rows = 0;
};

// Rows are padded to a multiple of 64 bytes, as the system pads them. Frames narrower than 34 or lower
// than 12 pixels carry no marks.
Nv12Picture paint_nv12(std::uint32_t width, std::uint32_t height, FrameMarks marks);

// The marks of a luma plane painted by paint_nv12 (any row stride); none when the plane carries none.
std::optional<FrameMarks> read_marks(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height,
                                     std::size_t bytes_per_row);

}  // namespace tandrel::platform::sim
