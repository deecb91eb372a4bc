/*
 * Pins the byte-level encoders for sizes, unsigned integers, ids and whole elements to exact hex.
 * Two parameterised suites walk tables of number and expected bytes, and plain tests cover
 * framing, ids and the unknown size. Expected text goes through hex and back through to_hex, so
 * the spacing of a literal does not matter and a mismatch prints as readable bytes.
 */
#include "webm/ebml.hpp"

#include "webm/hex.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace tandrel::webm::ebml {
namespace {

using testing::hex;
using testing::to_hex;

struct SizeCase {
    std::uint64_t size;
    const char* encoded;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the type
// it prints.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size; }

// Each boundary of the size rule: the largest value of a length and the first of the next.
class ElementSize : public ::testing::TestWithParam<SizeCase> {};

// A size whose value bits are all ones is reserved for "unknown". 126 therefore fits one byte as
// FE, while 127 would become FF and must move to two bytes, 40 7F.
TEST_P(ElementSize, UsesTheShortestFormWhoseValueBitsAreNotAllOnes) {
    Bytes out;
    append_size(out, GetParam().size);
    EXPECT_EQ(to_hex(out), to_hex(hex(GetParam().encoded)));
    // Ties the predicted length to the bytes actually appended, so the two cannot drift apart.
    EXPECT_EQ(static_cast<std::size_t>(size_length(GetParam().size)), out.size());
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ElementSize,
                         ::testing::Values(SizeCase{0, "80"}, SizeCase{31, "9F"}, SizeCase{126, "FE"},
                                           SizeCase{127, "40 7F"}, SizeCase{16'382, "7F FE"},
                                           SizeCase{16'383, "20 3F FF"}, SizeCase{2'097'150, "3F FF FE"},
                                           SizeCase{2'097'151, "10 1F FF FF"}, SizeCase{268'435'454, "1F FF FF FE"},
                                           SizeCase{268'435'455, "08 0F FF FF FF"},
                                           SizeCase{34'359'738'366, "0F FF FF FF FE"},
                                           SizeCase{34'359'738'367, "04 07 FF FF FF FF"},
                                           SizeCase{4'398'046'511'102, "07 FF FF FF FF FE"},
                                           SizeCase{4'398'046'511'103, "02 03 FF FF FF FF FF"},
                                           SizeCase{562'949'953'421'310, "03 FF FF FF FF FF FE"},
                                           SizeCase{562'949'953'421'311, "01 01 FF FF FF FF FF FF"}),
                         [](const auto& info) { return std::to_string(info.param.size); });

struct UintCase {
    std::uint64_t value;
    const char* encoded;
};

void PrintTo(const UintCase& c, std::ostream* os) { *os << c.value; }

class ShortestUint : public ::testing::TestWithParam<UintCase> {};

// Zero must still give one byte, 00, not an empty payload.
TEST_P(ShortestUint, DropsLeadingZeroBytesButKeepsOne) {
    EXPECT_EQ(to_hex(shortest_uint(GetParam().value)), to_hex(hex(GetParam().encoded)));
}

INSTANTIATE_TEST_SUITE_P(Values, ShortestUint,
                         ::testing::Values(UintCase{0, "00"}, UintCase{200, "C8"}, UintCase{255, "FF"},
                                           UintCase{256, "01 00"}, UintCase{1920, "07 80"},
                                           UintCase{6'500'000, "63 2E A0"}, UintCase{0x100000000, "01 00 00 00 00"},
                                           UintCase{UINT64_MAX, "FF FF FF FF FF FF FF FF"}),
                         [](const auto& info) { return std::to_string(info.param.value); });

TEST(Element, FramesPayloadWithIdAndSize) {
    // 127 is the smallest payload that needs a two-byte size, so the header is one id byte plus
    // two.
    const Bytes payload(127, 0x11);
    const Bytes framed = element(ElementId::simple_block, payload);
    ASSERT_EQ(framed.size(), 1 + 2 + 127u);
    EXPECT_EQ(to_hex(Bytes(framed.begin(), framed.begin() + 3)), "A3 40 7F");
    EXPECT_EQ(Bytes(framed.begin() + 3, framed.end()), payload);

    EXPECT_EQ(to_hex(element(ElementId::ebml_version, hex("01"))), "42 86 81 01");
    // An empty payload still gets its size byte: 80 is the marker with value 0.
    EXPECT_EQ(to_hex(element(ElementId::track_entry, {})), "AE 80");
}

// Ids are written with as many bytes as their value has, from one to four.
TEST(Element, IdsKeepTheirLengthMarker) {
    // The leading zero bits of the first byte give the length: A3 has none (one byte), 73 one, 2A
    // two and 1A three (four bytes).
    for (const auto& [id, bytes] : {std::pair{ElementId::simple_block, "A3"}, std::pair{ElementId::track_uid, "73 C5"},
                                    std::pair{ElementId::timestamp_scale, "2A D7 B1"},
                                    std::pair{ElementId::ebml, "1A 45 DF A3"}}) {
        Bytes out;
        append_id(out, id);
        EXPECT_EQ(to_hex(out), bytes);
    }
}

TEST(Element, UnknownSizeHeaderIsTheEightByteForm) {
    // After the four id bytes, 01 marks an eight-byte size and the 56 value bits that follow are
    // all ones.
    EXPECT_EQ(to_hex(unknown_size_header(ElementId::cluster)), "1F 43 B6 75 01 FF FF FF FF FF FF FF");
}

}  // namespace
}  // namespace tandrel::webm::ebml
