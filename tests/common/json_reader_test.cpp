/*
 * Checks the typed reading of JSON object members: which literals a requested type accepts, what
 * the error text says otherwise, and how nested readers put their path in front of it. Text goes
 * through parse_strict in parsed(), the document is wrapped by ObjectReader::of, and a get call
 * then yields a result that holds a value or an error message. Many messages are compared in full,
 * so rewording one in the reader means changing it here too.
 */
#include "common/json_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tandrel::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
// After a failed parse the test is marked as failed and goes on with a default Json.
Json parsed(std::string_view text) {
    auto value = parse_strict(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// Reads member "v" of {"v": <literal>} as T; answers the error text, or "" when it read.
template <typename T>
std::string read_error(const std::string& literal) {
    // The literal is pasted in as it stands, so a row for a JSON string brings its own quotes: 1
    // gives {"v":1}, while "1" gives {"v":"1"}.
    const Json document = parsed("{\"v\":" + literal + "}");
    auto reader = ObjectReader::of(document);
    auto value = reader->get<T>("v");
    return value ? "" : value.error().message;
}

// The std::function erases the type argument of read_error, which lets rows for different types
// share one array. The type label picks nothing; it is printed when a row fails.
struct FieldCase {
    std::string type;
    std::string literal;
    std::function<std::string(const std::string&)> read;
    std::string error;  // "" when the literal must be accepted
};

// Integer rows sit on both sides of a width's limit: 4294967295 is the largest unsigned 32-bit
// value and reads, 4294967296 does not. A number written with a point or exponent is refused as an
// integer even when it is whole, as 1.0 and 1e2 are, while a double takes the integer -3. Each
// document still has to parse, so a refusal comes from get and not from the parser.
TEST(ObjectReader, FieldsMustHaveTheExactTypeAndFitTheirWidth) {
    const auto u32 = read_error<std::uint32_t>;
    const auto i32 = read_error<std::int32_t>;
    const auto u64 = read_error<std::uint64_t>;
    const auto i64 = read_error<std::int64_t>;
    const auto boolean = read_error<bool>;
    const auto text = read_error<std::string>;
    const auto number = read_error<double>;
    const std::string not_u32 = R"("v" must be an unsigned 32-bit integer)";
    const std::string not_i32 = R"("v" must be a signed 32-bit integer)";
    const std::string not_u64 = R"("v" must be an unsigned 64-bit integer)";
    const std::string not_i64 = R"("v" must be a signed 64-bit integer)";
    const FieldCase cases[] = {
        {"u32", "0", u32, ""},
        {"u32", "4294967295", u32, ""},
        {"u32", "4294967296", u32, not_u32},
        {"u32", "-1", u32, not_u32},
        {"u32", "1.0", u32, not_u32},
        {"u32", "1e2", u32, not_u32},
        {"u32", "\"1\"", u32, not_u32},
        {"u32", "true", u32, not_u32},
        {"u32", "null", u32, not_u32},
        {"i32", "-2147483648", i32, ""},
        {"i32", "2147483647", i32, ""},
        {"i32", "2147483648", i32, not_i32},
        {"i32", "-2147483649", i32, not_i32},
        {"u64", "18446744073709551615", u64, ""},
        {"u64", "18446744073709551616", u64, not_u64},
        {"u64", "-1", u64, not_u64},
        {"i64", "-9223372036854775808", i64, ""},
        {"i64", "9223372036854775807", i64, ""},
        {"i64", "9223372036854775808", i64, not_i64},
        {"bool", "false", boolean, ""},
        {"bool", "0", boolean, R"("v" must be true or false)"},
        {"bool", "\"true\"", boolean, R"("v" must be true or false)"},
        {"string", "\"\"", text, ""},
        {"string", "5", text, R"("v" must be a string)"},
        {"string", "null", text, R"("v" must be a string)"},
        {"double", "-3", number, ""},
        {"double", "2.5e-3", number, ""},
        {"double", "\"2\"", number, R"("v" must be a number)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.literal), c.error) << c.type << " " << c.literal;
}

TEST(ObjectReader, ReadsTheValuesThemselves) {
    const Json document = parsed(
        R"({"u":4294967295,"i":-7,"b":true,"s":"é","d":0.5,)"
        R"("t":"2024-05-01T10:00:00.25+02:00","id":"67E55044-10B1-426F-9247-BB680E5FE0C8"})");
    auto reader = ObjectReader::of(document);
    ASSERT_TRUE(reader);
    EXPECT_EQ(*reader->get<std::uint32_t>("u"), 4294967295u);
    EXPECT_EQ(*reader->get<std::int64_t>("i"), -7);
    EXPECT_EQ(*reader->get<bool>("b"), true);
    EXPECT_EQ(*reader->get<std::string>("s"), "é");
    EXPECT_EQ(*reader->get<double>("d"), 0.5);
    // 10:00 at +02:00 is 08:00 in UTC, and the fraction .25 is written back with three digits.
    EXPECT_EQ(format_rfc3339(*reader->get<UtcTime>("t")), "2024-05-01T08:00:00.250Z");
    EXPECT_EQ(reader->get<Uuid>("id")->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

// 30 February has the right shape but is no real day. A value of the wrong JSON type, here a
// number or null, gives the same message as malformed text.
TEST(ObjectReader, TimesAndUuidsMustBeWellFormedText) {
    EXPECT_EQ(read_error<UtcTime>("\"2024-02-30T00:00:00Z\""), R"("v" must be an RFC 3339 date and time)");
    EXPECT_EQ(read_error<UtcTime>("1714550400"), R"("v" must be an RFC 3339 date and time)");
    EXPECT_EQ(read_error<Uuid>("\"67e55044-10b1-426f-9247\""), R"("v" must be a uuid)");
    EXPECT_EQ(read_error<Uuid>("null"), R"("v" must be a uuid)");
}

// The three getters differ in what they forgive: get refuses both an absent key and a null,
// get_nullable turns both into nullopt, and get_or uses its fallback for an absent key. None of
// them forgives a value of the wrong type.
TEST(ObjectReader, MissingNullAndFallbacks) {
    const Json document = parsed(R"({"null":null,"n":3,"wrong":"x"})");
    auto reader = ObjectReader::of(document);
    ASSERT_TRUE(reader);

    EXPECT_EQ(reader->get<std::uint32_t>("absent").error().message, R"(missing key "absent")");
    EXPECT_EQ(reader->get<std::uint32_t>("null").error().message, R"("null" must be an unsigned 32-bit integer)");

    EXPECT_EQ(*reader->get_nullable<std::uint32_t>("absent"), std::nullopt);
    EXPECT_EQ(*reader->get_nullable<std::uint32_t>("null"), std::nullopt);
    EXPECT_EQ(*reader->get_nullable<std::uint32_t>("n"), 3u);
    EXPECT_FALSE(reader->get_nullable<std::uint32_t>("wrong"));

    EXPECT_EQ(*reader->get_or<std::string>("absent", "video"), "video");
    EXPECT_EQ(*reader->get_or<std::uint32_t>("n", 9), 3u);
    // A value that is present must have the type: null is not the same as absent here.
    EXPECT_FALSE(reader->get_or<std::string>("null", "video"));
    EXPECT_EQ(reader->get_or<std::uint32_t>("wrong", 9).error().message,
              R"("wrong" must be an unsigned 32-bit integer)");
}

TEST(ObjectReader, NestedErrorsSayWhereTheyAre) {
    const Json document = parsed(R"({
        "parts": [{"etag": "a", "size": 1}, {"size": 2}, {"etag": 5, "size": 3}],
        "state": {"Failed": {"reason": 7}},
        "list": [1, 2],
        "scalar": 1
    })");
    auto reader = ObjectReader::of(document);
    ASSERT_TRUE(reader);

    auto parts = reader->objects("parts");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ(*(*parts)[0].get<std::string>("etag"), "a");
    EXPECT_EQ((*parts)[1].get<std::string>("etag").error().message, R"("parts"[1]: missing key "etag")");
    EXPECT_EQ((*parts)[2].get<std::string>("etag").error().message, R"("parts"[2]: "etag" must be a string)");

    // The reader for "state" is a temporary that is gone after this statement, yet failed is used
    // below, so a nested reader must not refer back to its parent for the path.
    auto failed = reader->object("state").value().object("Failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->get<std::string>("reason").error().message,
              R"("state"."Failed": "reason" must be a string)");
    EXPECT_EQ(failed->get_nullable<std::string>("reason").error().message,
              R"("state"."Failed": "reason" must be a string)");

    EXPECT_EQ(reader->objects("list").error().message, R"("list" must be an array of objects)");
    EXPECT_EQ(reader->objects("scalar").error().message, R"("scalar" must be an array)");
    EXPECT_EQ(reader->object("scalar").error().message, R"("scalar" must be an object)");
    EXPECT_EQ(reader->array("absent").error().message, R"(missing key "absent")");
    EXPECT_EQ((*reader->array("list"))->size(), 2u);
}

TEST(ObjectReader, ErrorsNeverQuoteValues) {
    const Json document = parsed(R"({"token":"s3cr3t","when":"s3cr3t","id":"s3cr3t"})");
    auto reader = ObjectReader::of(document);
    ASSERT_TRUE(reader);
    // The braces copy the three messages into a list, so they outlive the results they came from.
    for (const auto& message : {reader->get<std::uint64_t>("token").error().message,
                                reader->get<UtcTime>("when").error().message,
                                reader->get<Uuid>("id").error().message}) {
        EXPECT_THAT(message, Not(HasSubstr("s3cr3t")));
    }
}

TEST(ObjectReader, OnlyObjectsCanBeRead) {
    const Json array = parsed("[1]");
    // A top-level value has no key to name it, so the second argument supplies the subject of the
    // message.
    EXPECT_EQ(ObjectReader::of(array, "the journal").error().message, "the journal must be an object");
    EXPECT_FALSE(ObjectReader::of(parsed("null")));
}

}  // namespace
}  // namespace tandrel::json
