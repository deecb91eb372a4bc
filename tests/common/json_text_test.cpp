/*
 * Pins the exact text of the pretty and compact JSON writers and their refusal of strings that are
 * not well-formed UTF-8.
 */
#include "common/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::json {
namespace {

// Key z comes out before a, so members keep the order of insertion, and empty containers stay on
// one line.
TEST(JsonText, PrettyFormHasTwoSpaceIndentAndNoFinalNewline) {
    Json value = Json::object();
    value["z"] = Json::array();
    value["a"] = Json::object();
    value["list"] = {1, nullptr, "x"};
    value["nested"] = {{"k", true}};
    auto text = pretty_text(value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"z\": [],\n"
              "  \"a\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    null,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"nested\": {\n"
              "    \"k\": true\n"
              "  }\n"
              "}");
}

TEST(JsonText, EmptyContainersAtTheTop) {
    EXPECT_EQ(*pretty_text(Json::array()), "[]");
    EXPECT_EQ(*pretty_text(Json::object()), "{}");
    EXPECT_EQ(*compact_text(Json::array()), "[]");
}

TEST(JsonText, CompactFormHasNoWhitespaceAndKeepsUtf8AsIs) {
    // A braced list whose entries are all pairs led by a string becomes an object, while {1, 2}
    // becomes an array.
    Json value = {{"b", {1, 2}}, {"a", "é"}};
    EXPECT_EQ(*compact_text(value), "{\"b\":[1,2],\"a\":\"é\"}");
}

TEST(JsonText, RefusesIllFormedUtf8WithoutQuotingIt) {
    Json value = {{"file", std::string("/tmp/secret\xff.webm")}};
    for (auto text : {pretty_text(value), compact_text(value)}) {
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, "a string is not valid UTF-8 text");
    }
    // A lead byte with no continuation byte is refused too, here in a plain nlohmann::json.
    nlohmann::json plain = {{"k", std::string("\xc3")}};
    EXPECT_FALSE(pretty_text(plain));
}

}  // namespace
}  // namespace tandrel::json
