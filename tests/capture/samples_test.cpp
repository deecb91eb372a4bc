/*
 * Checks how raw capture bytes become float samples and how channel buffers become stereo pairs.
 * The decoding tests build byte arrays at chosen offsets, since sample data need not be aligned,
 * and compare exact values or bit patterns. The interleaving test runs a table of layouts through
 * one parameterized body.
 */
#include "capture/samples.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tandrel::capture {
namespace {

// Places the values behind misalign filler bytes; from() then skips as many, so the decoder sees
// the same values at an address that may not suit their type. memcpy is used because writing
// through a T* there would be undefined.
template <typename T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values, std::size_t misalign = 0) {
    std::vector<std::byte> out(misalign + values.size() * sizeof(T));
    std::size_t at = misalign;
    for (T v : values) {
        std::memcpy(out.data() + at, &v, sizeof(T));
        at += sizeof(T);
    }
    return out;
}

// Returns a view into bytes, so the vector has to outlive the decoding call.
std::span<const std::byte> from(const std::vector<std::byte>& bytes, std::size_t offset) {
    return std::span<const std::byte>(bytes).subspan(offset);
}

// samples is byte_count divided by the sample size, rounded down: 9 bytes of I32 give 2 samples
// and 1 byte is ignored.
struct DecodeCase {
    const char* name;
    SampleFormat format;
    std::size_t byte_count;
    std::size_t samples;
};

// GoogleTest finds this through the type's namespace and prints the name instead of the object's
// raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeLength : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLength, IgnoresBytesThatDoNotMakeAWholeSample) {
    const std::vector<std::byte> bytes(GetParam().byte_count, std::byte{0});
    EXPECT_EQ(decode_samples(bytes, GetParam().format).size(), GetParam().samples);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeLength,
                         ::testing::Values(DecodeCase{"f32_7", SampleFormat::F32, 7, 1},
                                           DecodeCase{"i16_3", SampleFormat::I16, 3, 1},
                                           DecodeCase{"i32_9", SampleFormat::I32, 9, 2},
                                           DecodeCase{"f32_0", SampleFormat::F32, 0, 0},
                                           DecodeCase{"i16_1", SampleFormat::I16, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeSamples, IntegerExtremesMapExactly) {
    for (std::size_t misalign : {0u, 1u, 3u}) {
        SCOPED_TRACE(misalign);
        // Division by 32768 makes -32768 exactly -1.0 and 16384 exactly 0.5, while 32767 stays
        // just below 1.0.
        const auto i16 = bytes_of<std::int16_t>({-32768, 32767, 0, -1, 16384}, misalign);
        EXPECT_EQ(decode_samples(from(i16, misalign), SampleFormat::I16),
                  (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, -1.0f / 32768.0f, 0.5f}));

        const auto i32 = bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max(), 1 << 30, 0},
                                                misalign);
        // The largest value rounds to 2^31 as a float, so it lands exactly on 1.0.
        EXPECT_EQ(decode_samples(from(i32, misalign), SampleFormat::I32),
                  (std::vector<float>{-1.0f, 1.0f, 0.5f, 0.0f}));
    }
}

TEST(DecodeSamples, FloatsPassBitForBitIncludingNaNAndInfinity) {
    // NaN is unequal to itself, so only its bits, payload 0x1234 included, can show that nothing
    // changed it. The smallest denormal further down would expose flushing to zero.
    const float quiet_nan_with_payload = std::bit_cast<float>(0x7FC01234u);
    const auto bytes = bytes_of<float>({0.25f, -0.0f, std::numeric_limits<float>::infinity(), quiet_nan_with_payload,
                                        std::numeric_limits<float>::denorm_min()},
                                       1);
    const auto decoded = decode_samples(from(bytes, 1), SampleFormat::F32);
    ASSERT_EQ(decoded.size(), 5u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decoded[0]), std::bit_cast<std::uint32_t>(0.25f));
    // -0.0 equals 0.0 under ==, so the sign bit is checked directly.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decoded[1]), 0x80000000u);
    EXPECT_TRUE(std::isinf(decoded[2]));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decoded[3]), 0x7FC01234u);
    EXPECT_EQ(decoded[4], std::numeric_limits<float>::denorm_min());
}

TEST(SampleFormatNames, PrintAsTheirCodes) {
    EXPECT_EQ(fmt::format("{} {} {}", SampleFormat::F32, SampleFormat::I16, SampleFormat::I32), "F32 I16 I32");
}

struct InterleaveCase {
    const char* name;
    std::vector<std::vector<float>> buffers;
    std::vector<std::uint32_t> channels;
    std::vector<float> expected;
};

void PrintTo(const InterleaveCase& c, std::ostream* os) { *os << c.name; }

class Interleave : public ::testing::TestWithParam<InterleaveCase> {};

TEST_P(Interleave, MakesLeftRightPairs) {
    // buffers[i] and channels[i] belong together, so a case needs at least as many channel counts
    // as buffers.
    std::vector<ChannelBuffer> buffers;
    for (std::size_t i = 0; i < GetParam().buffers.size(); ++i) {
        buffers.push_back({GetParam().buffers[i], GetParam().channels[i]});
    }
    EXPECT_EQ(interleave_stereo(buffers), GetParam().expected);
}

// A single buffer is read as interleaved: 1 to 6 with 3 channels is the frames 1 2 3 and 4 5 6, of
// which 1 2 and 4 5 are kept. Two or more buffers are read as planar, left from the first and
// right from the second, whatever their counts say; {1, 2, 3} with {4, 5} stops after two pairs.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Interleave,
    ::testing::Values(InterleaveCase{"three_channels_keep_first_two", {{1, 2, 3, 4, 5, 6}}, {3}, {1, 2, 4, 5}},
                      InterleaveCase{"three_channels_partial_frame_dropped", {{1, 2, 3, 4, 5}}, {3}, {1, 2}},
                      InterleaveCase{"stereo_passes", {{1, 2, 3, 4, 5}}, {2}, {1, 2, 3, 4}},
                      InterleaveCase{"mono_duplicates", {{1, 2}}, {1}, {1, 1, 2, 2}},
                      InterleaveCase{"zero_channels_count_as_mono", {{7}}, {0}, {7, 7}},
                      InterleaveCase{"planar_uses_shorter_length", {{1, 2, 3}, {4, 5}}, {1, 1}, {1, 4, 2, 5}},
                      InterleaveCase{"planar_ignores_further_buffers_and_counts",
                                     {{1, 2}, {3, 4}, {9, 9}},
                                     {6, 0, 1},
                                     {1, 3, 2, 4}},
                      InterleaveCase{"planar_with_an_empty_buffer", {{1, 2}, {}}, {1, 1}, {}},
                      InterleaveCase{"none", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandrel::capture
