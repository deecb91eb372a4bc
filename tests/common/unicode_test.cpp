/*
 * Checks the UTF-8 and Unicode helpers on inputs written mostly as escaped bytes. The first tests
 * cover validation, decoding one character at a time or a whole text at once, and encoding; the
 * later ones cover lower-casing, trimming, splitting into runs, and the character classes.
 * Ill-formed input recurs throughout, because the helpers answer it differently: is_valid_utf8 and
 * decode_utf8 refuse it, decode_at and to_lower replace it, and trim_white_space keeps it.
 */
#include "common/unicode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::unicode {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An overlong form spells a character in more bytes than it needs: C0 AF, E0 80 AF and F0 80 80 AF
// would all give 2F, the slash, which has a one-byte form. Surrogates and values above 10FFFF have
// no valid encoding at all. The row with a NUL passes its length, since the literal alone would
// end at that byte.
TEST(Utf8, ValidityFollowsTheWellFormedByteTable) {
    const struct {
        std::string text;
        bool valid;
        const char* what;
    } cases[] = {
        {"", true, "empty"},
        {"plain ascii", true, "ascii"},
        {std::string("a\0b", 3), true, "embedded NUL"},
        {"\xc3\xa9", true, "U+00E9"},
        {"\xe2\x82\xac", true, "U+20AC"},
        {"\xef\xbf\xbf", true, "U+FFFF noncharacter is still well-formed"},
        {"\xf0\x9f\x98\x80", true, "U+1F600"},
        {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
        {"\x80", false, "lone continuation byte"},
        {"\xc0\xaf", false, "overlong two-byte"},
        {"\xc1\xbf", false, "overlong two-byte, C1 lead"},
        {"\xe0\x80\xaf", false, "overlong three-byte"},
        {"\xf0\x80\x80\xaf", false, "overlong four-byte"},
        {"\xed\xa0\x80", false, "high surrogate"},
        {"\xed\xbf\xbf", false, "low surrogate"},
        {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xf5\x80\x80\x80", false, "F5 lead"},
        {"\xff", false, "FF"},
        {"\xe2\x82", false, "truncated at the end"},
        {"\xe2\x82x", false, "truncated before ascii"},
        {"\xc3\xa9\xc3", false, "truncated after a valid character"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
}

TEST(Utf8, DecodingReplacesEachIllFormedPartOnce) {
    // "\xe2\x82" is the start of a three-byte sequence cut short: one replacement for both bytes.
    const std::string text = "\xe2\x82" "A\xff\xc3\xa9";
    std::vector<Decoded> decoded;
    // Each step moves on by the length just decoded, so decode_at must report at least one byte
    // even for ill-formed input, or the loop would not end. The steps here are 2, 1, 1 and 2
    // bytes.
    for (std::size_t at = 0; at < text.size(); at += decoded.back().length) decoded.push_back(decode_at(text, at));
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_EQ(decoded[0].code_point, U'\uFFFD');
    EXPECT_EQ(decoded[0].length, 2u);
    EXPECT_FALSE(decoded[0].valid);
    EXPECT_EQ(decoded[1].code_point, U'A');
    EXPECT_FALSE(decoded[2].valid);
    EXPECT_EQ(decoded[3].code_point, U'\u00e9');
    EXPECT_TRUE(decoded[3].valid);

    // Decoding a whole text is strict: one bad byte gives nullopt, where decode_at gives U+FFFD.
    EXPECT_EQ(decode_utf8(text), std::nullopt);
    EXPECT_EQ(decode_utf8("a\xf0\x9f\x98\x80"), std::u32string(U"a\U0001F600"));
}

TEST(Utf8, EncodingRoundTripsAndReplacesWhatIsNotAScalarValue) {
    std::string out;
    // These code points take one, two, three, four and four bytes; the last is the highest there
    // is.
    for (char32_t c : {U'\u0041', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, c);
    EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
    EXPECT_EQ(decode_utf8(out), std::u32string(U"A\u00e9\u20ac\U0001F600\U0010FFFF"));

    std::string replaced;
    // D800 is a surrogate and 110000 is one past the last code point, so each is written as
    // U+FFFD, bytes EF BF BD.
    append_utf8(replaced, 0xD800);
    append_utf8(replaced, 0x110000);
    EXPECT_EQ(replaced, "\xef\xbf\xbd\xef\xbf\xbd");
}

// The full mapping can lengthen the text, as U+0130 becomes two code points, and it looks at
// context: the same capital sigma turns into one letter at the start of the word and another at
// its end. In the sharp s row the literal is split because the e after \x9f would be read as a
// further hex digit.
TEST(Unicode, LowerCasingIsTheFullRootLocaleMapping) {
    const struct {
        const char* text;
        const char* lower;
        const char* what;
    } cases[] = {
        {"Hello WORLD 42", "hello world 42", "ascii"},
        {"\xc4\xb0", "i\xcc\x87", "capital I with dot becomes i and a combining dot"},
        {"\xe2\x84\xaa", "k", "Kelvin sign"},
        {"\xe2\x84\xab", "\xc3\xa5", "Angstrom sign"},
        {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82", "final sigma follows its context"},
        {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae", "Latin-1 capitals"},
        {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "sharp s stays"},
        {"\xe1\xba\x9e", "\xc3\x9f", "capital sharp s"},
        {"\xc7\x85", "\xc7\x86", "title-case digraph"},
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "Deseret, outside the basic plane"},
        {"\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8", "Cyrillic"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "no case"},
        {"\xffX", "\xef\xbf\xbdx", "ill-formed byte becomes U+FFFD"},
        {"", "", "empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.what;
}

// The set goes by the Unicode property White_Space, not by looks, so U+200B and U+FEFF stay.
TEST(Unicode, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
    const struct {
        const char* text;
        const char* trimmed;
        const char* what;
    } cases[] = {
        {" \t\n\v\f\r x \r\n", "x", "ascii white space"},
        {"\xc2\xa0x\xe3\x80\x80", "x", "no-break space and ideographic space"},
        {"\xe2\x80\xa8x\xe2\x80\xa9", "x", "line and paragraph separators"},
        {"\xc2\x85x\xe1\x9a\x80", "x", "next line and ogham space mark"},
        {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xaf\xe2\x81\x9f", "x", "the U+2000 block, narrow and math spaces"},
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "zero width space is not white space"},
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx", "byte order mark is not white space"},
        {"a b\tc", "a b\tc", "inner white space stays"},
        {"   ", "", "only white space"},
        {"", "", "empty"},
        {"x\xff ", "x\xff", "an ill-formed byte is not white space"},
        {" \xe2\x82", "\xe2\x82", "truncated sequence at the end is kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.what;
}

TEST(Unicode, WordRunsSplitAtWhatIsNeitherAlphabeticNorNumeric) {
    const auto runs = [](const char* text) {
        std::vector<std::string> out;
        for (auto run : alphanumeric_runs(text)) out.emplace_back(run);
        return out;
    };
    EXPECT_THAT(runs("Hello, WORLD 42!"), ElementsAre("Hello", "WORLD", "42"));
    EXPECT_THAT(runs("na\xc3\xafve caf\xc3\xa9"), ElementsAre("na\xc3\xafve", "caf\xc3\xa9"));
    EXPECT_THAT(runs("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x81\xe3\x83\x86"),
                ElementsAre("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe3\x83\x86"));  // ideographic comma separates
    EXPECT_THAT(runs("x\xc2\xbdy \xe2\x85\xab \xd9\xa3\xd9\xa4"),
                ElementsAre("x\xc2\xbdy", "\xe2\x85\xab", "\xd9\xa3\xd9\xa4"));  // ½, Roman twelve, Arabic digits
    // The underscore separates too, unlike in the word class of regular expressions.
    EXPECT_THAT(runs("a_b-c'd"), ElementsAre("a", "b", "c", "d"));
    EXPECT_THAT(runs("go\xf0\x9f\x98\x80now"), ElementsAre("go", "now"));
    EXPECT_THAT(runs("a\xff" "b"), ElementsAre("a", "b"));
    EXPECT_THAT(runs("...!?"), IsEmpty());
    EXPECT_THAT(runs(""), IsEmpty());
}

// Numeric is wider than the decimal digits: it also takes fractions and letter-like numerals,
// whose general categories are named beside the rows.
TEST(Unicode, CodePointClasses) {
    EXPECT_TRUE(is_numeric(U'7'));
    EXPECT_TRUE(is_numeric(U'\u00bd'));   // vulgar fraction one half (No)
    EXPECT_TRUE(is_numeric(U'\u216b'));   // Roman numeral twelve (Nl)
    EXPECT_TRUE(is_numeric(U'\u0663'));   // Arabic-Indic digit three (Nd)
    EXPECT_FALSE(is_numeric(U'x'));
    EXPECT_TRUE(is_alphabetic(U'\u00df'));
    EXPECT_TRUE(is_alphabetic(U'\u4e2d'));
    EXPECT_FALSE(is_alphabetic(U'_'));
    EXPECT_FALSE(is_alphanumeric(U'\U0001F600'));
    EXPECT_TRUE(is_white_space(U'\u0085'));
    EXPECT_FALSE(is_white_space(U'\u200b'));
}

}  // namespace
}  // namespace tandrel::unicode
