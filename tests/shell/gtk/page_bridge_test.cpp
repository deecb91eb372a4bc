// How the page bridge reads what a page posts: a key given twice is refused, and the refused call still gets
// its answer.

#include "shell/gtk/page_bridge.hpp"

#include <gtest/gtest.h>

namespace tandrel::shell::gtk {
namespace {

TEST(PageMessages, AKeyGivenTwiceRefusesTheCallAndItsNumberIsStillFound) {
    struct Row {
        std::string text;
        bool read;
        std::optional<std::uint64_t> refused_id;
    };
    const std::vector<Row> rows = {
        {R"({"id":3,"cmd":"desktop_start_recording","args":{"source":"screen"}})", true, std::nullopt},
        {R"({"id":4,"cmd":"desktop_start_recording","args":{"source":"screen","source":"audio"}})", false, 4},
        {R"({"id":5,"cmd":"prompt_record","cmd":"desktop_sign_out","args":{}})", false, 5},
        {R"({"id":6,"id":7,"cmd":"prompt_record","args":{}})", false, 7},
        {R"({"id":0,"cmd":"x","cmd":"y"})", false, std::nullopt},
        {R"({"id":8,"cmd":"x")", false, std::nullopt},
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
    auto twice = parse_page_message(R"({"id":4,"cmd":"c","args":{"source":"screen","source":"audio"}})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_NE(twice.error().message.find("duplicate key \"source\""), std::string::npos) << twice.error().message;
}

}  // namespace
}  // namespace tandrel::shell::gtk
