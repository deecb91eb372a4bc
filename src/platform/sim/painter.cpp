/*
 * Paints numbered test pictures as NV12 planes and reads the numbers back from the luma. Writer
 * and reader take the cell positions from the same two helpers, so a change to the geometry
 * reaches both. Painting goes in layers: padding, tint and bar, then the cells on top.
 */
#include "platform/sim/painter.hpp"

namespace tandrel::platform::sim {
namespace {

constexpr std::uint32_t cells = 32;
constexpr std::uint8_t white = 235;
constexpr std::uint8_t black = 16;

struct Layout {
    std::uint32_t cell_width = 0;
    std::uint32_t cell_height = 0;
    std::uint32_t left = 0;
    bool marked = false;
};

// Leaves a margin one cell wide at the left and at least as much at the right. At 1920 by 1080 a
// cell is 56 by 90, the cells span x 56 to 1848, and the two rows start at y 90 and 270, clear of
// the bar in the lower half.
Layout layout(std::uint32_t width, std::uint32_t height) {
    Layout l;
    if (width < cells + 2 || height < 12) return l;
    l.cell_width = width / (cells + 2);
    l.cell_height = height / 12;
    l.left = l.cell_width;
    l.marked = true;
    return l;
}

// Rounds up to a multiple of 64: 1366 becomes 1408, and 1920 stays.
std::size_t padded(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// Row `row` (0 the source, 1 the counter) starts one cell below the top.
std::uint32_t row_top(const Layout& l, int row) { return l.cell_height * static_cast<std::uint32_t>(1 + 2 * row); }

}  // namespace

Nv12Picture paint_nv12(std::uint32_t width, std::uint32_t height, FrameMarks marks) {
    Nv12Picture picture;
    // Odd sizes round up, so a width of 5 has 3 chroma samples per row.
    const std::size_t chroma_width = width - width / 2;
    picture.chroma_rows = height - height / 2;
    picture.luma_bytes_per_row = padded(width);
    picture.chroma_bytes_per_row = padded(chroma_width * 2);
    // Padding is filled with a value no pixel has, so a reader that ignores the stride shows it.
    picture.luma.assign(picture.luma_bytes_per_row * height, 0xEE);
    picture.chroma.assign(picture.chroma_bytes_per_row * picture.chroma_rows, 0xEE);

    // The tint lies between 48 and 175, apart from black, white and the padding, so it cannot pass
    // for a cell. Source 1 gives 85.
    const auto background = static_cast<std::uint8_t>(48 + (marks.source * 37u) % 128u);
    const auto cb = static_cast<std::uint8_t>(64 + (marks.source * 53u) % 128u);
    const auto cr = static_cast<std::uint8_t>(64 + (marks.source * 91u) % 128u);
    const std::uint32_t bar_width = width / 16 + 1;
    // Moves 8 pixels per frame and starts again at the left edge, after 240 frames at a width of
    // 1920.
    const std::uint32_t bar_left = width == 0 ? 0 : (marks.counter * 8u) % width;
    const auto l = layout(width, height);

    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = picture.luma.data() + y * picture.luma_bytes_per_row;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t value = background;
            if (y >= height / 2 && x >= bar_left && x < bar_left + bar_width) value = white;
            row[x] = value;
        }
    }
    if (l.marked) {
        for (int r = 0; r < 2; ++r) {
            const std::uint32_t bits = r == 0 ? marks.source : marks.counter;
            for (std::uint32_t c = 0; c < cells; ++c) {
                // The highest bit is leftmost: the value 5 turns cells 29 and 31 white.
                const bool one = (bits >> (cells - 1 - c)) & 1u;
                for (std::uint32_t y = row_top(l, r); y < row_top(l, r) + l.cell_height; ++y) {
                    auto* row = picture.luma.data() + y * picture.luma_bytes_per_row;
                    for (std::uint32_t x = l.left + c * l.cell_width; x < l.left + (c + 1) * l.cell_width; ++x) {
                        row[x] = one ? white : black;
                    }
                }
            }
        }
    }
    for (std::size_t y = 0; y < picture.chroma_rows; ++y) {
        auto* row = picture.chroma.data() + y * picture.chroma_bytes_per_row;
        for (std::size_t x = 0; x < chroma_width; ++x) {
            row[2 * x] = cb;
            row[2 * x + 1] = cr;
        }
    }
    return picture;
}

std::optional<FrameMarks> read_marks(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height,
                                     std::size_t bytes_per_row) {
    const auto l = layout(width, height);
    // The last row needs only its pixels, not its padding. Checking the marks first guarantees a
    // height of at least 12, so height - 1 cannot wrap.
    if (!l.marked || bytes_per_row < width || luma.size() < bytes_per_row * (height - 1) + width) return std::nullopt;
    FrameMarks marks;
    for (int r = 0; r < 2; ++r) {
        std::uint32_t bits = 0;
        const std::uint32_t y = row_top(l, r) + l.cell_height / 2;
        for (std::uint32_t c = 0; c < cells; ++c) {
            const std::uint32_t x = l.left + c * l.cell_width + l.cell_width / 2;
            const auto value = luma[y * bytes_per_row + x];
            // Each cell is sampled at its centre, and a single value that is neither black nor
            // white rejects the whole plane.
            if (value != white && value != black) return std::nullopt;
            bits = (bits << 1) | (value == white ? 1u : 0u);
        }
        (r == 0 ? marks.source : marks.counter) = bits;
    }
    return marks;
}

}  // namespace tandrel::platform::sim
