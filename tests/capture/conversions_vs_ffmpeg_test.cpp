// The conversions must agree bit for bit with ffmpeg's own conversion of the same raw input.

#include "capture/samples.hpp"
#include "media/media_files.hpp"
#include "media/nv12.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

namespace tandrel::capture {
namespace {

using testing::on_path;
using testing::run_child;

// Gives each test its own temporary folder and a way to run ffmpeg, and skips the test where
// ffmpeg is not on the path. ffmpeg() is public because the free function compare_integer_decode
// calls it through a reference to the fixture.
class AgainstFfmpeg : public ::testing::Test {
public:
    void SetUp() override {
        if (!on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }
    // Runs ffmpeg quietly and fails the test with its diagnostics when it does not succeed.
    void ffmpeg(std::vector<std::string> args) {
        // The program name and shared options go in front of the caller's arguments. -y lets the
        // NV12 test overwrite out.yuv for each size, and -nostdin keeps ffmpeg from reading the
        // terminal.
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"});
        const auto run = run_child(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    tandrel::testing::TempDir dir;
};

// The five edge values come first and are in the result whatever the seed; random values fill up
// to count. The fixed seeds make each run compare the same data.
template <typename T>
std::vector<T> random_samples(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<T> any(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    std::vector<T> samples{std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 0, -1, 1};
    while (samples.size() < count) samples.push_back(any(random));
    return samples;
}

// Compares bit patterns, because == would accept -0.0 for 0.0 and would reject equal NaNs.
template <typename T>
void expect_bit_identical(const std::vector<float>& ours, const std::vector<float>& theirs) {
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(theirs[i])) << "sample " << i;
    }
}

// Writes one raw file and has both decoders read it. The 9,600 values are 4,800 stereo frames, 100
// ms at 48 kHz; rate and channel count are given for the input only, so ffmpeg changes nothing but
// the sample format.
template <typename T>
void compare_integer_decode(AgainstFfmpeg& test, const std::filesystem::path& folder, const char* ffmpeg_format,
                            SampleFormat format) {
    const auto samples = random_samples<T>(9'600, 7);
    testing::write_values<T>(folder / "in.raw", samples);
    test.ffmpeg({"-f", ffmpeg_format, "-ar", "48000", "-ac", "2", "-i", (folder / "in.raw").string(), "-c:a",
                 "pcm_f32le", "-f", "f32le", (folder / "out.raw").string()});
    const auto bytes = testing::read_bytes(folder / "in.raw");
    // Off by one byte, as capture buffers may be.
    std::vector<std::byte> shifted(bytes.size() + 1);
    // The vector's storage is aligned, so data starting at index 1 is misaligned for 2-byte and
    // 4-byte samples.
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    const auto ours = decode_samples(std::span<const std::byte>(shifted).subspan(1), format);
    expect_bit_identical<T>(ours, testing::read_values<float>(folder / "out.raw"));
}

TEST_F(AgainstFfmpeg, I16DecodingMatches) { compare_integer_decode<std::int16_t>(*this, dir.path(), "s16le", SampleFormat::I16); }

TEST_F(AgainstFfmpeg, I32DecodingMatches) { compare_integer_decode<std::int32_t>(*this, dir.path(), "s32le", SampleFormat::I32); }

TEST_F(AgainstFfmpeg, Nv12ToI420Matches) {
    std::mt19937 random(11);
    struct Size {
        std::uint32_t w, h;
    };
    for (const Size size : {Size{16, 8}, Size{7, 5}, Size{33, 17}, Size{2, 2}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        // Chroma sides are half the picture's, rounded up: 7x5 gives cw = 7 - 3 = 4 and ch = 5 - 2
        // = 3, so the raw picture has 35 + 2 * 4 * 3 = 59 bytes.
        const std::uint32_t cw = size.w - size.w / 2, ch = size.h - size.h / 2;
        std::vector<std::uint8_t> raw(std::size_t{size.w} * size.h + 2 * std::size_t{cw} * ch);
        for (auto& b : raw) b = static_cast<std::uint8_t>(random());
        testing::write_bytes(dir / "in.nv12", raw);
        const std::string dims = std::to_string(size.w) + "x" + std::to_string(size.h);
        ffmpeg({"-f", "rawvideo", "-pix_fmt", "nv12", "-s", dims, "-i", (dir / "in.nv12").string(), "-f", "rawvideo",
                "-pix_fmt", "yuv420p", (dir / "out.yuv").string()});
        const auto theirs = testing::read_bytes(dir / "out.yuv");

        // Ours reads the same picture laid out with padded rows, as screen capture delivers it.
        const std::size_t luma_stride = size.w + 13, chroma_stride = 2 * cw + 5;
        // The padding is 0xEE so that padding copied into the output shows up as a difference. The
        // last row has none: 7x5 with a stride of 20 takes 4 * 20 + 7 = 87 bytes, so the converter
        // must accept a plane that ends with its last pixel.
        std::vector<std::uint8_t> luma((size.h - 1) * luma_stride + size.w, 0xEE);
        std::vector<std::uint8_t> chroma((ch - 1) * chroma_stride + 2 * cw, 0xEE);
        for (std::uint32_t r = 0; r < size.h; ++r)
            std::memcpy(&luma[r * luma_stride], &raw[std::size_t{r} * size.w], size.w);
        const std::size_t chroma_at = std::size_t{size.w} * size.h;
        for (std::uint32_t r = 0; r < ch; ++r)
            std::memcpy(&chroma[r * chroma_stride], &raw[chroma_at + std::size_t{r} * 2 * cw], 2 * cw);

        const auto frame = media::nv12::nv12_to_i420(size.w, size.h, luma, luma_stride, chroma, chroma_stride);
        ASSERT_TRUE(frame);
        // Raw yuv420p is the Y plane, then U, then V, without padding, so the planes are joined in
        // that order.
        std::vector<std::uint8_t> ours = frame->y;
        ours.insert(ours.end(), frame->u.begin(), frame->u.end());
        ours.insert(ours.end(), frame->v.begin(), frame->v.end());
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
}  // namespace tandrel::capture
