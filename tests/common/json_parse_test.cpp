/*
 * Checks the strict JSON reader from both sides: texts it must refuse, with the message expected,
 * and texts it must accept, with the values that come out. The result of parse_strict tests as
 * true on success and otherwise carries an error, so each test asserts the outcome before it reads
 * the value or the message. Messages may give a position or a short duplicate key, but must not
 * leak other input. The last test sends a value through the pretty writer and back.
 */
#include "common/json_parse.hpp"
#include "common/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tandrel::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

struct Refused {
    std::string name;
    // A std::string rather than a C string, because some cases contain NUL bytes; with the s
    // suffix on the literal, the text after the NUL is kept.
    std::string text;
    std::string error;
};

TEST(ParseStrict, RefusesWhatALenientReaderWouldAccept) {
    // Errors are matched as substrings, so an entry can leave out the position. Where one is
    // given, it is that of the NUL itself: {"a":1} fills columns 1 to 7, so the NUL is at column
    // 8. A reader that stopped at the NUL would accept that text as a complete object.
    const Refused cases[] = {
        {"duplicate top-level key", R"({"a":1,"a":2})", R"(duplicate key "a")"},
        {"duplicate key in an object inside an array", R"({"x":[{"b":1,"c":2,"b":1}]})", R"(duplicate key "b")"},
        {"duplicate key with different value types", R"({"s":"x","s":null})", R"(duplicate key "s")"},
        {"duplicate long key, not named", "{\"" + std::string(100, 'k') + "\":1,\"" + std::string(100, 'k') + "\":2}",
         "duplicate key"},
        {"content after the value", R"({} {})", "not valid JSON"},
        {"a second bare value", "1 2", "not valid JSON"},
        {"empty text", "", "not valid JSON"},
        {"only whitespace", " \n ", "not valid JSON"},
        {"comment", "{} // note", "not valid JSON"},
        {"trailing comma", "[1,2,]", "not valid JSON"},
        {"single quotes", "{'a':1}", "not valid JSON"},
        {"ill-formed UTF-8 inside a string", "\"a\xff\"", "not valid JSON"},
        {"lone surrogate escape", R"("\ud800")", "not valid JSON"},
        {"unescaped control character", "\"a\tb\"", "not valid JSON"},
        {"leading zero", "01", "not valid JSON"},
        {"NaN literal", "NaN", "not valid JSON"},
        {"unclosed object", R"({"a":1)", "not valid JSON"},
        // A raw NUL is never JSON: outside a string it is no token, inside one an unescaped control character.
        {"a second value after a NUL", "{\"a\":1}\0{\"b\":2}"s, "not valid JSON (line 1, column 8)"},
        {"a number then a NUL", "123\0"s, "not valid JSON (line 1, column 4)"},
        {"a NUL among trailing whitespace", "{}\n \0 \n"s, "not valid JSON (line 2, column 2)"},
        {"a NUL alone", "\0"s, "not valid JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict(c.text);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_THAT(parsed.error().message, HasSubstr(c.error)) << c.name;
    }
}

TEST(ParseStrict, AcceptsRepeatedNamesThatAreNotDuplicates) {
    // Keys clash only within the same object and only when spelled identically. An empty key
    // counts as an ordinary key.
    const char* cases[] = {
        R"([{"a":1},{"a":2}])",      // sibling objects
        R"({"a":{"a":{"a":1}}})",    // nested levels
        R"({"a":1,"A":2})",          // keys are case-sensitive
        "{}\n\t \r\n",               // trailing whitespace
        R"({"":1,"b":[]})",          // empty key
    };
    for (const char* text : cases) EXPECT_TRUE(parse_strict(text)) << text;
}

TEST(ParseStrict, ErrorsNameThePlaceButNeverQuoteTheInput) {
    // The broken literal is on the third line, after a value that stands for a secret. The message
    // has to locate the fault without echoing either the earlier value or the bad token.
    auto parsed = parse_strict("{\n  \"token\": \"s3cr3t-value\",\n  \"n\": tru\n}");
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().message, HasSubstr("line 3"));
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("tru")));

    auto long_key = parse_strict("{\"" + std::string(100, 'k') + "\":1,\"" + std::string(100, 'k') + "\":2}");
    ASSERT_FALSE(long_key);
    // Compared in full, since a substring match would still pass if the 100-character key were
    // appended.
    EXPECT_EQ(long_key.error().message, "duplicate key");

    // Here the object itself is complete and the unexpected text is the secret, so quoting the
    // offending token would expose it.
    auto trailing = parse_strict(R"({"token":"s3cr3t-value"} s3cr3t)");
    ASSERT_FALSE(trailing);
    EXPECT_THAT(trailing.error().message, Not(HasSubstr("s3cr3t")));
}

TEST(ParseStrict, KeepsKeyOrderAndNumberKinds) {
    // The numbers sit at the edges of the 64-bit types: z is 2^64 - 1, the largest unsigned value,
    // a is -2^63, the smallest signed one, and m is 2^64, one past z. The keys are deliberately
    // unsorted, so a container that sorts them would give a, f, m, s, z and fail.
    auto parsed = parse_strict(
        R"({"z":18446744073709551615,"a":-9223372036854775808,"m":18446744073709551616,"f":1.0,"s":"é"})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    const Json& value = *parsed;
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "f", "s"}));
    EXPECT_TRUE(value["z"].is_number_unsigned());
    EXPECT_EQ(value["z"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(value["a"].is_number_integer());
    EXPECT_FALSE(value["a"].is_number_unsigned());
    // Too large for any integer: only a float can hold it, which integer fields then refuse.
    EXPECT_TRUE(value["m"].is_number_float());
    // 1.0 stays a float although its value is whole, so the spelling in the text decides the kind.
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_EQ(value["s"].get<std::string>(), "é");
}

TEST(ParseStrict, LimitsNesting) {
    // Builds balanced empty arrays, for example [[[]]] for a depth of 3, so depth is the sole
    // reason for a refusal. MAX_DEPTH itself is still accepted; one more level is not.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_strict(nested(MAX_DEPTH)));
    auto too_deep = parse_strict(nested(MAX_DEPTH + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_THAT(too_deep.error().message, HasSubstr("nesting deeper than"));
    // A hostile depth is refused without building (or recursing through) the whole document.
    EXPECT_FALSE(parse_strict(nested(1'000'000)));
}

TEST(ParseStrict, ReadsBackWhatThePrettyWriterWrites) {
    // The raw string leaves the escapes for the parser to decode, including the surrogate pair,
    // which forms a single character. Empty containers and null are included as well.
    auto original = parse_strict(R"({"b":[1,{"c":null,"d":[]}],"a":{},"e":"line\nbreak \u00e9 \ud83d\ude00"})");
    ASSERT_TRUE(original);
    auto text = pretty_text(*original);
    ASSERT_TRUE(text);
    auto again = parse_strict(*text);
    ASSERT_TRUE(again);
    // Values are compared rather than texts, so the writer's layout and choice of escapes do not
    // matter.
    EXPECT_EQ(*again, *original);
}

}  // namespace
}  // namespace tandrel::json
