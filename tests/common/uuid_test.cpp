/*
 * Checks how Uuid values are made, read, written, compared and hashed. Random ids are judged by
 * their text form, parse is tried on the accepted forms and on near misses, and parse_hyphenated
 * on its narrower set. Since to_string gives lower-case hyphenated text, it serves as the common
 * form in which ids read from different spellings are compared.
 */
#include "common/uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace tandrel {
namespace {

using ::testing::Not;
using ::testing::HasSubstr;

constexpr std::string_view CANONICAL = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// 8-4-4-4-12 lower-case hexadecimal digits, version digit 4, variant digit 8, 9, a or b.
bool has_v4_text_form(const std::string& text) {
    // Must come first: the fixed places 14 and 19 below are sure to exist once the length is
    // known.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Comparing the two truths catches both a missing hyphen at its place and a stray one
        // elsewhere.
        if (hyphen_place != (c == '-')) return false;
        if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Place 14 opens the third group and holds the version, place 19 opens the fourth and holds
    // the variant, whose top bits 10 leave 8 to b. In CANONICAL they are the 4 of 426f and the 9
    // of 9247.
    return text[14] == '4' && std::string_view{"89ab"}.find(text[19]) != std::string_view::npos;
}

TEST(Uuid, RandomIdsAreVersion4WithTheStandardVariantAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const Uuid id = Uuid::random_v4();
        const std::string text = id.to_string();
        ASSERT_TRUE(has_v4_text_form(text)) << text;
        ASSERT_EQ(id.version(), 4);
        // insert reports false for a text already in the set, which means a repeated id.
        ASSERT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

TEST(Uuid, ReadsEveryStandardFormInAnyCase) {
    const std::string forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e55044-10B1-426f-9247-Bb680e5fE0c8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (const auto& text : forms) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(id->to_string(), CANONICAL) << text;
    }
}

TEST(Uuid, RefusesEverythingElse) {
    const std::string refused[] = {
        "",
        "67e55044-10b1-426f-9247-bb680e5fe0c",     // one digit short
        "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // one digit long
        "67e5504-410b1-426f-9247-bb680e5fe0c8",    // hyphen moved
        "67e55044-10b1-426f-9247+bb680e5fe0c8",    // other separator
        "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hexadecimal
        " 67e55044-10b1-426f-9247-bb680e5fe0c8",   // surrounding blank
        "67e55044-10b1-426f-9247-bb680e5fe0c8\n",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // unbalanced brace
        "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
        "{67e5504410b1426f9247bb680e5fe0c8}",      // braces around the simple form
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        "urn:guid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "+7e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e5504410b1426f9247bb680e5fe0c\xc3\xa9",  // multibyte character in place of a digit
    };
    for (const auto& text : refused) {
        auto id = Uuid::parse(text);
        ASSERT_FALSE(id) << text;
        // These are the leading digits of most inputs above, so finding them would show that the
        // message repeats what was passed in.
        EXPECT_THAT(id.error().message, Not(HasSubstr("67e5"))) << "the error quotes the input";
    }
}

TEST(Uuid, HyphenatedReadingRefusesTheOtherForms) {
    EXPECT_TRUE(Uuid::parse_hyphenated("67E55044-10B1-426F-9247-BB680E5FE0C8"));
    EXPECT_FALSE(Uuid::parse_hyphenated("67e5504410b1426f9247bb680e5fe0c8"));
    EXPECT_FALSE(Uuid::parse_hyphenated("{67e55044-10b1-426f-9247-bb680e5fe0c8}"));
    EXPECT_FALSE(Uuid::parse_hyphenated("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"));
}

TEST(Uuid, TextRoundTripsAndKeepsByteOrder) {
    const Uuid id = *Uuid::parse(CANONICAL);
    // Bytes follow the text from left to right: 67 is byte 0 and c8 is byte 15, so the first group
    // is not stored in reversed order.
    EXPECT_EQ(id.bytes()[0], 0x67);
    EXPECT_EQ(id.bytes()[15], 0xc8);
    for (int i = 0; i < 100; ++i) {
        const Uuid random = Uuid::random_v4();
        EXPECT_EQ(*Uuid::parse(random.to_string()), random);
    }
    EXPECT_TRUE(Uuid{}.is_nil());
    EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(fmt::format("id {}", id), fmt::format("id {}", CANONICAL));
}

TEST(Uuid, WorksAsAHashKey) {
    std::unordered_set<Uuid> ids;
    const Uuid id = *Uuid::parse(CANONICAL);
    ids.insert(id);
    // The same id in upper case compares equal after parsing, so three inserts leave two entries.
    ids.insert(*Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"));
    ids.insert(Uuid::random_v4());
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.count(id), 1u);
}

}  // namespace
}  // namespace tandrel
