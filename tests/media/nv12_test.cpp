/*
 * Checks nv12_to_i420, which splits an interleaved chroma plane into u and v and drops row
 * padding. make() lays out a frame whose bytes encode their own row and column, so a misplaced
 * byte shows up as a wrong number and padding as 0xEE. The tests pass its planes and strides to
 * the conversion and compare exact planes, plane sizes over several shapes, and the refusal of
 * planes that are too short.
 */
#include "media/nv12.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <numeric>

namespace tandrel::media::nv12 {
namespace {

// Luma byte (r, c) = 16 * r + c; chroma pair k of row r = (100 + 10r + k, 200 + 10r + k); padding 0xEE.
struct PaddedNv12 {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
    std::size_t luma_stride;
    std::size_t chroma_stride;
};

PaddedNv12 make(std::uint32_t w, std::uint32_t h, std::size_t luma_stride, std::size_t chroma_stride) {
    // Rounds up without adding first, so 5 gives 3, 1 gives 1 and 0 stays 0.
    const std::uint32_t cw = w - w / 2;
    const std::uint32_t ch = h - h / 2;
    // The last row stops at its last used byte instead of a full stride: 5x5 with stride 8 gives 4
    // * 8 + 5 = 37 luma and 2 * 8 + 6 = 22 chroma bytes. The zero checks keep h - 1 and ch - 1
    // from wrapping around.
    PaddedNv12 p{std::vector<std::uint8_t>(h == 0 ? 0 : (h - 1) * luma_stride + w, 0xEE),
                 std::vector<std::uint8_t>(ch == 0 ? 0 : (ch - 1) * chroma_stride + 2 * cw, 0xEE), luma_stride,
                 chroma_stride};
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t c = 0; c < w; ++c) p.luma[r * luma_stride + c] = static_cast<std::uint8_t>(16 * r + c);
    for (std::uint32_t r = 0; r < ch; ++r)
        for (std::uint32_t k = 0; k < cw; ++k) {
            p.chroma[r * chroma_stride + 2 * k] = static_cast<std::uint8_t>(100 + 10 * r + k);
            p.chroma[r * chroma_stride + 2 * k + 1] = static_cast<std::uint8_t>(200 + 10 * r + k);
        }
    return p;
}

// The planes are sized exactly to what must be read, so the address sanitizer catches any overread.
TEST(Nv12ToI420, OddFrameWithPaddedRowsKeepsLastColumnAndRow) {
    const auto p = make(3, 3, 64, 64);
    const auto frame = nv12_to_i420(3, 3, p.luma, p.luma_stride, p.chroma, p.chroma_stride);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame->width, 3u);
    EXPECT_EQ(frame->height, 3u);
    EXPECT_EQ(frame->y, (std::vector<std::uint8_t>{0, 1, 2, 16, 17, 18, 32, 33, 34}));
    EXPECT_EQ(frame->u, (std::vector<std::uint8_t>{100, 101, 110, 111}));
    EXPECT_EQ(frame->v, (std::vector<std::uint8_t>{200, 201, 210, 211}));
}

struct ShapeCase {
    std::uint32_t w, h;
    std::size_t luma_stride, chroma_stride;
};

// GoogleTest finds this by argument-dependent lookup and prints the shape in place of raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.w << 'x' << c.h; }

class Nv12Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Nv12Shapes, PlaneSizesFollowTheFrameAndPaddingNeverLeaksIn) {
    const auto& c = GetParam();
    const auto p = make(c.w, c.h, c.luma_stride, c.chroma_stride);
    const auto frame = nv12_to_i420(c.w, c.h, p.luma, p.luma_stride, p.chroma, p.chroma_stride);
    ASSERT_TRUE(frame) << frame.error().message;
    const std::size_t cw = c.w - c.w / 2, ch = c.h - c.h / 2;
    EXPECT_EQ(frame->y.size(), std::size_t{c.w} * c.h);
    EXPECT_EQ(frame->u.size(), cw * ch);
    EXPECT_EQ(frame->v.size(), cw * ch);
    // 0xEE is 238, above the largest sample these shapes produce, 200 + 10 * 3 = 230 in the 2x7
    // frame. A larger shape could reach 238 with real data and fail here.
    for (auto plane : {&frame->y, &frame->u, &frame->v})
        EXPECT_EQ(std::count(plane->begin(), plane->end(), 0xEE), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Nv12Shapes,
                         ::testing::Values(ShapeCase{4, 2, 4, 4}, ShapeCase{5, 3, 8, 6}, ShapeCase{1, 1, 1, 2},
                                           ShapeCase{7, 5, 16, 32}, ShapeCase{0, 4, 16, 16}, ShapeCase{6, 0, 16, 16},
                                           ShapeCase{2, 7, 2, 2}),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores and must be
                             // unique, hence the strides joined by underscores.
                             const auto& c = info.param;
                             return std::to_string(c.w) + "x" + std::to_string(c.h) + "_strides_" +
                                    std::to_string(c.luma_stride) + "_" + std::to_string(c.chroma_stride);
                         });

TEST(Nv12ToI420, ShortPlanesAreRefusedWithoutReadingPastThem) {
    const auto p = make(5, 5, 8, 8);
    struct Case {
        const char* name;
        std::size_t luma_cut, chroma_cut;
    };
    for (const Case c : {Case{"luma one byte short", 1, 0}, Case{"chroma one byte short", 0, 1},
                         Case{"both empty", p.luma.size(), p.chroma.size()}}) {
        SCOPED_TRACE(c.name);
        // Copies, not views into p.luma and p.chroma, where the cut byte would still be readable
        // memory.
        const std::vector<std::uint8_t> luma(p.luma.begin(), p.luma.end() - static_cast<std::ptrdiff_t>(c.luma_cut));
        const std::vector<std::uint8_t> chroma(p.chroma.begin(),
                                               p.chroma.end() - static_cast<std::ptrdiff_t>(c.chroma_cut));
        const auto frame = nv12_to_i420(5, 5, luma, 8, chroma, 8);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().message, "nv12 planes are too short for a 5x5 frame");
    }
    // A stride so large that the row offsets would overflow is refused too.
    EXPECT_FALSE(nv12_to_i420(4, 4, p.luma, SIZE_MAX / 2, p.chroma, 8));
}

}  // namespace
}  // namespace tandrel::media::nv12
