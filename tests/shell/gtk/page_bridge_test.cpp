// How the page bridge reads what a page posts: a key given twice is refused, and the refused call still gets
// its answer; the key and the call's number are found in the lead whatever the rest holds; a lone surrogate
// is read, and marks the argument that holds it.

#include "shell/gtk/page_bridge.hpp"

#include <gtest/gtest.h>

namespace tandrel::shell::gtk {
namespace {

using Names = std::set<std::string, std::less<>>;

TEST(PageMessages, AKeyGivenTwiceRefusesTheCallAndItsNumberIsStillFound) {
    struct Row {
        std::string text;
        bool read;
        std::optional<std::uint64_t> refused_id;
    };
    const std::vector<Row> rows = {
        {R"({"key":"k","id":3,"cmd":"desktop_start_recording","args":{"source":"screen"}})", true, std::nullopt},
        {R"({"key":"k","id":4,"cmd":"desktop_start_recording","args":{"source":"screen","source":"audio"}})", false, 4},
        {R"({"key":"k","id":5,"cmd":"prompt_record","cmd":"desktop_sign_out","args":{}})", false, 5},
        // The number the bridge wrote is the one in its lead.
        {R"({"key":"k","id":6,"id":7,"cmd":"prompt_record","args":{}})", false, 6},
        {R"({"key":"k","id":0,"cmd":"x","cmd":"y"})", false, std::nullopt},
        {R"({"key":"k","id":8,"cmd":"x")", false, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto message = parse_page_message(row.text);
        EXPECT_EQ(message.has_value(), row.read);
        if (!row.read) {
            EXPECT_EQ(refused_call_id(row.text), row.refused_id);
        } else {
            EXPECT_EQ(message->args.at("source"), "screen");
        }
    }
    auto twice = parse_page_message(R"({"key":"k","id":4,"cmd":"c","args":{"source":"screen","source":"audio"}})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_NE(twice.error().message.find("duplicate key \"source\""), std::string::npos) << twice.error().message;
}

// The bridge writes the key and the call's number first: they are found when the rest cannot be read (the
// arguments of a function are written as nothing at all), and only there.
TEST(PageMessages, TheKeyAndTheNumberAreReadFromTheLeadAlone) {
    struct Row {
        std::string text;
        std::string key;
        std::optional<std::uint64_t> id;
    };
    const std::vector<Row> rows = {
        {R"({"key":"0f1e","id":12,"cmd":"echo","args":undefined})", "0f1e", 12},
        {R"({"key":"0f1e","id":13,"cmd":"echo","args":{"text":"\ud800"}})", "0f1e", 13},
        {R"({"key":"0f1e","id":18446744073709551615,"cmd":"x"})", "0f1e", 18446744073709551615u},
        {R"({"key":"0f1e","id":18446744073709551616,"cmd":"x"})", "0f1e", std::nullopt},
        {R"({"key":"0f1e","cmd":"x","id":14})", "0f1e", std::nullopt},
        {R"({"key":"0f1e","id":-1,"cmd":"x"})", "0f1e", std::nullopt},
        {R"({"key":"0f1e","id":15})", "0f1e", std::nullopt},
        // Anywhere else, or escaped, it is no key of the bridge's.
        {R"({"id":16,"cmd":"echo","args":{},"key":"0f1e"})", "", std::nullopt},
        {R"( {"key":"0f1e","id":17,"cmd":"x"})", "", std::nullopt},
        {R"({"key":"0f\u0031e","id":18,"cmd":"x"})", "", std::nullopt},
        {R"({"key":"0f1e)", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(message_key(row.text), row.key);
        EXPECT_EQ(refused_call_id(row.text), row.id);
    }
}

// JSON.stringify writes half of a surrogate pair alone as an escape; the message is read with U+FFFD in its
// place, and the argument whose value held it is noted. A whole pair, or an escaped backslash before "u",
// is text as it was.
TEST(PageMessages, LoneSurrogatesAreReadAndMarkTheArgumentsThatHoldThem) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Row {
        std::string args;  // the message's "args", as JSON.stringify writes them
        nlohmann::json read;
        Names unreadable;
    };
    const std::vector<Row> rows = {
        {R"({"captureId":"\ud800","action":"stop"})", {{"captureId", replacement}, {"action", "stop"}}, {"captureId"}},
        {R"({"captureId":"a\udc00b","action":"stop"})", {{"captureId", "a" + replacement + "b"}, {"action", "stop"}},
         {"captureId"}},
        {R"({"captureId":"\ud83d\ude00","action":"\uD83D\uDE00"})", {{"captureId", "\xF0\x9F\x98\x80"}, {"action", "\xF0\x9F\x98\x80"}}, {}},
        {R"({"a":"\ud800\ud801","b":"\ude00\ud83d"})", {{"a", replacement + replacement}, {"b", replacement + replacement}},
         {"a", "b"}},
        {R"({"a":"x","b":"\udfff","c":"\\ud800"})", {{"a", "x"}, {"b", replacement}, {"c", "\\ud800"}}, {"b"}},
        {R"({"list":["fine",{"deep":"\ud800"}],"other":1})",
         {{"list", nlohmann::json::array({"fine", {{"deep", replacement}}})}, {"other", 1}}, {"list"}},
        {R"({"\ud800":"named","n":{"\udc00":true}})", {{replacement, "named"}, {"n", {{replacement, true}}}}, {"n"}},
        {R"({"quote\"d":"\ud800"})", {{"quote\"d", replacement}}, {"quote\"d"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        auto message = parse_page_message(R"({"key":"k","id":1,"cmd":"c","args":)" + row.args + "}");
        ASSERT_TRUE(message.has_value()) << message.error().message;
        EXPECT_EQ(message->args, row.read);
        EXPECT_EQ(message->unreadable_args, row.unreadable);
    }
    // In the name of the command, it is part of a name that no command has.
    auto named = parse_page_message(R"({"key":"k","id":2,"cmd":"desktop_recording\ud83d","args":{"x":"\ud800"}})");
    ASSERT_TRUE(named.has_value()) << named.error().message;
    EXPECT_EQ(named->command, "desktop_recording" + replacement);
    EXPECT_EQ(named->unreadable_args, Names{"x"});
    // An escape that is not one is still refused by the reader.
    EXPECT_FALSE(parse_page_message(R"({"key":"k","id":3,"cmd":"c","args":{"x":"\ud8"}})").has_value());
    EXPECT_FALSE(parse_page_message(R"({"key":"k","id":3,"cmd":"c","args":{"x":"\q"}})").has_value());
}

}  // namespace
}  // namespace tandrel::shell::gtk
