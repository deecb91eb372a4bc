/*
 * Checks the fixed pieces at the front of a stream and the audio and video track entries against
 * hex worked out by hand. Where a golden exists the whole piece is compared. For single fields,
 * the tests search the entry's hex text for id, size and value together, so a change elsewhere in
 * the entry does not break them.
 */
#include "webm/track_entries.hpp"

#include "webm/golden_headers.hpp"
#include "webm/hex.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace tandrel::webm::writer {
namespace {

using testing::hex;
using testing::to_hex;
namespace golden = testing::golden;

TEST(StreamFront, FixedPiecesMatchTheirHandDerivedBytes) {
    EXPECT_EQ(to_hex(ebml_header()), to_hex(hex(golden::ebml_header)));
    // Four id bytes, one size byte and the 31 payload bytes that 9F declares.
    EXPECT_EQ(ebml_header().size(), 36u);
    EXPECT_EQ(to_hex(segment_header()), to_hex(hex(golden::segment_header)));
    EXPECT_EQ(to_hex(info()), to_hex(hex(golden::info)));
    // Five bytes of id and size, then the 43 that AB declares.
    EXPECT_EQ(info().size(), 48u);
}

TEST(StreamFront, AudioEntryCarriesOpusHeadDelayAndPreRoll) {
    EXPECT_EQ(to_hex(audio_entry({.sample_rate = 48000, .pre_skip = 312, .channels = 2})),
              to_hex(hex(golden::audio_entry_312)));
}

TEST(StreamFront, AudioEntryAlwaysDeclares48kHzButHeadKeepsTheInputRate) {
    const Bytes entry = audio_entry({.sample_rate = 16000, .pre_skip = 0, .channels = 1});
    const std::string text = to_hex(entry);
    // B5 is the id, 88 a size of eight, and the rest 48000 as a big-endian double.
    EXPECT_NE(text.find("B5 88 40 E7 70 00 00 00 00 00"), std::string::npos);
    EXPECT_NE(text.find("80 3E 00 00"), std::string::npos) << "input rate 16000 little-endian in OpusHead";
    // A zero delay is still written, as one zero byte, and not left out.
    EXPECT_NE(text.find("56 AA 81 00"), std::string::npos) << "codec delay of no pre-skip";
    EXPECT_NE(text.find("9F 81 01"), std::string::npos);
}

struct CodecDelayCase {
    std::uint16_t pre_skip;
    const char* element;
};

void PrintTo(const CodecDelayCase& c, std::ostream* os) { *os << c.pre_skip; }

class CodecDelay : public ::testing::TestWithParam<CodecDelayCase> {};

// The value is pre-skip times 1,000,000,000 over 48,000: 312 gives 6,500,000, or 63 2E A0. For
// 65535 that product no longer fits 32 bits.
TEST_P(CodecDelay, IsPreSkipInNanosecondsRoundedDown) {
    const std::string text = to_hex(audio_entry({.sample_rate = 48000, .pre_skip = GetParam().pre_skip, .channels = 2}));
    EXPECT_NE(text.find(GetParam().element), std::string::npos) << text;
}

// 1 sample is 20,833.33 ns; 65,535 samples are 1,365,312,500 ns (four bytes).
INSTANTIATE_TEST_SUITE_P(PreSkips, CodecDelay,
                         ::testing::Values(CodecDelayCase{312, "56 AA 83 63 2E A0"},
                                           CodecDelayCase{1, "56 AA 82 51 61"},
                                           CodecDelayCase{65535, "56 AA 84 51 61 03 F4"}),
                         [](const auto& info) { return std::to_string(info.param.pre_skip); });

struct SizeCase {
    std::uint32_t width;
    std::uint32_t height;
    const char* video;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.width << 'x' << c.height; }

class VideoSize : public ::testing::TestWithParam<SizeCase> {};

// The match starts at the enclosing E0, so its size is checked too: 200x100 needs two three-byte
// elements, hence 86, while 1920x1080 needs two of four bytes, hence 88.
TEST_P(VideoSize, IsWrittenAsShortestIntegers) {
    const std::string text = to_hex(video_entry(GetParam().width, GetParam().height));
    EXPECT_NE(text.find(GetParam().video), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoSize,
                         ::testing::Values(SizeCase{1920, 1080, "E0 88 B0 82 07 80 BA 82 04 38"},
                                           SizeCase{200, 100, "E0 86 B0 81 C8 BA 81 64"},
                                           SizeCase{70000, 1, "E0 88 B0 83 01 11 70 BA 81 01"},
                                           SizeCase{0xFFFFFFFF, 256, "E0 8A B0 84 FF FF FF FF BA 82 01 00"}),
                         [](const auto& info) { return std::to_string(info.param.width) + "x" + std::to_string(info.param.height); });

TEST(StreamFront, VideoEntryMatchesItsHandDerivedBytes) {
    EXPECT_EQ(to_hex(video_entry(1920, 1080)), to_hex(hex(golden::video_entry_1920x1080)));
}

}  // namespace
}  // namespace tandrel::webm::writer
