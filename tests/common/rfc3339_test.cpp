/*
 * Checks the writing and reading of RFC 3339 times, held as signed 64-bit counts of nanoseconds
 * since 1970 in UTC. format_rfc3339 is tested on fixed instants, parse_rfc3339 on accepted,
 * malformed and out-of-range texts, and then both together: what one writes, the other must read
 * back to the same count. Malformed text and a well-formed time outside the 64-bit range are told
 * apart by their messages.
 */
#include "common/rfc3339.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tandrel {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

UtcTime at(std::int64_t nanos) { return UtcTime{nanoseconds{nanos}}; }

// 2024-05-01T08:00:00Z
constexpr std::int64_t MAY_FIRST = 1'714'550'400LL * 1'000'000'000LL;

// Fraction digits come in groups of three: 500'000'000 ns is written .500, 1'000 ns .000001, and a
// whole second has no fraction. Before 1970 the seconds must be rounded down, not toward zero: -1
// ns is second -1 plus 999'999'999 ns, hence 23:59:59.999999999 of the day before.
TEST(Rfc3339, WritesTheFewestOf0369FractionDigitsThatAreExact) {
    const struct {
        std::int64_t nanos;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {MAY_FIRST, "2024-05-01T08:00:00Z"},
        {MAY_FIRST + 500'000'000, "2024-05-01T08:00:00.500Z"},
        {MAY_FIRST + 1'000'000, "2024-05-01T08:00:00.001Z"},
        {MAY_FIRST + 120'000'000, "2024-05-01T08:00:00.120Z"},
        {MAY_FIRST + 1'000, "2024-05-01T08:00:00.000001Z"},
        {MAY_FIRST + 123'456'000, "2024-05-01T08:00:00.123456Z"},
        {MAY_FIRST + 1, "2024-05-01T08:00:00.000000001Z"},
        {MAY_FIRST + 999'999'999, "2024-05-01T08:00:00.999999999Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {-500'000'000, "1969-12-31T23:59:59.500Z"},
        {951'868'799LL * 1'000'000'000LL, "2000-02-29T23:59:59Z"},
        {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
        {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(c.nanos)), c.text) << c.nanos;
}

// The offset is subtracted from the local time: 10:00+02:00 and 02:30-05:30 are both 08:00 UTC,
// and 07:59+23:59 on 2 May falls back to 08:00 on 1 May.
TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
    const struct {
        const char* text;
        std::int64_t nanos;
    } cases[] = {
        {"2024-05-01T08:00:00Z", MAY_FIRST},
        {"2024-05-01T10:00:00+02:00", MAY_FIRST},
        {"2024-05-01T02:30:00-05:30", MAY_FIRST},
        {"2024-05-01T08:00:00-00:00", MAY_FIRST},
        {"2024-05-02T07:59:00+23:59", MAY_FIRST},
        {"2024-04-30T23:00:00-09:00", MAY_FIRST},
        {"2024-05-01t08:00:00z", MAY_FIRST},
        {"2024-05-01T08:00:00.5Z", MAY_FIRST + 500'000'000},
        {"2024-05-01T08:00:00.000001Z", MAY_FIRST + 1'000},
        {"2024-05-01T08:00:00.123456789Z", MAY_FIRST + 123'456'789},
        {"2024-05-01T08:00:00.1234567899999Z", MAY_FIRST + 123'456'789},  // past nanoseconds: dropped
        {"2024-05-01T10:00:00.25+02:00", MAY_FIRST + 250'000'000},
        {"2024-05-01T07:59:60Z", MAY_FIRST},  // a leap second reads as the next minute's start
        {"1969-12-31T23:59:59.999999999Z", -1},
    };
    for (const auto& c : cases) {
        auto time = parse_rfc3339(c.text);
        ASSERT_TRUE(time) << c.text << ": " << time.error().message;
        EXPECT_EQ(time->time_since_epoch().count(), c.nanos) << c.text;
    }
}

// A wrong shape and an impossible date, such as 31 April, share one message, so a caller cannot
// tell them apart by it.
TEST(Rfc3339, RefusesMalformedAndImpossibleTimes) {
    const char* refused[] = {
        "",
        "2024-05-01",
        "2024-05-01T08:00:00",         // no offset
        "2024-05-01T08:00Z",           // no seconds
        "2024-05-01 08:00:00Z",        // blank for T
        "2024-5-01T08:00:00Z",         // one-digit month
        "24-05-01T08:00:00Z",
        "+2024-05-01T08:00:00Z",
        "2024-05-01T08:00:00+0200",
        "2024-05-01T08:00:00+02",
        "2024-05-01T08:00:00+24:00",
        "2024-05-01T08:00:00+02:60",
        "2024-05-01T08:00:00.Z",       // fraction without digits
        "2024-05-01T08:00:00,5Z",
        "2024-05-01T08:00:00Z ",       // trailing blank
        " 2024-05-01T08:00:00Z",
        "2024-05-01T08:00:00ZZ",
        "2024-13-01T08:00:00Z",
        "2024-00-01T08:00:00Z",
        "2024-05-00T08:00:00Z",
        "2024-04-31T08:00:00Z",
        "2023-02-29T08:00:00Z",        // not a leap year
        "1900-02-29T08:00:00Z",
        "2024-05-01T24:00:00Z",
        "2024-05-01T08:60:00Z",
        "2024-05-01T08:00:61Z",
        "2024-05-01T08:00:0aZ",
        "２024-05-01T08:00:00Z",       // full-width digit
    };
    for (const char* text : refused) {
        auto time = parse_rfc3339(text);
        ASSERT_FALSE(time) << text;
        EXPECT_EQ(time.error().message, "not an RFC 3339 date and time") << text;
    }
}

// The largest count, 9223372036854775807 ns, ends at 23:47:16.854775807 on 11 April 2262, so
// 23:47:17 is already out.
TEST(Rfc3339, DatesOutsideTheRepresentableRangeAreRefused) {
    for (const char* text : {"1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-11T23:47:17Z",
                             "0000-01-01T00:00:00Z"}) {
        auto time = parse_rfc3339(text);
        ASSERT_FALSE(time) << text;
        EXPECT_EQ(time.error().message, "date and time out of range") << text;
    }
    EXPECT_TRUE(parse_rfc3339("2262-04-11T23:47:16.854775807Z"));
    // The local date is past the limit but the UTC instant is the last one that fits, so the range
    // has to be judged after the offset is applied.
    EXPECT_TRUE(parse_rfc3339("2262-04-12T01:47:16.854775807+02:00"));
}

TEST(Rfc3339, WrittenTextReadsBackAsTheSameInstant) {
    // The seed is fixed, so each run tests the same values, and the type is unsigned, so the
    // multiplication wraps around with defined behaviour.
    std::uint64_t state = 0x5DEECE66DULL;
    for (int i = 0; i < 500; ++i) {
        // A cheap generator that covers all digit counts of the fraction and both sides of 1970.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto nanos = static_cast<std::int64_t>(state);
        // Integer division clears the last three, six or nine digits, which gives texts with fewer
        // fraction digits: 1'234'567'891 becomes 1'234'567'000, 1'234'000'000 and 1'000'000'000.
        const std::int64_t values[] = {nanos, nanos / 1000 * 1000, nanos / 1'000'000 * 1'000'000,
                                       nanos / 1'000'000'000 * 1'000'000'000};
        for (std::int64_t value : values) {
            const std::string text = format_rfc3339(at(value));
            auto back = parse_rfc3339(text);
            ASSERT_TRUE(back) << text;
            ASSERT_EQ(back->time_since_epoch().count(), value) << text;
        }
    }
    // The smallest count is the hard one: its second rounds down to -9'223'372'037, which times
    // 1'000'000'000 is below the 64-bit range until the fraction .145224192 is added.
    for (std::int64_t edge : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        auto back = parse_rfc3339(format_rfc3339(at(edge)));
        ASSERT_TRUE(back) << format_rfc3339(at(edge));
        EXPECT_EQ(back->time_since_epoch().count(), edge);
    }
}

}  // namespace
}  // namespace tandrel
