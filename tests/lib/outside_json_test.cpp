// Every reader of JSON that comes from outside the program (the service's answers, the keychain item, page
// messages, the update manifest, upload journals, the settings file) against the shapes a faulty or hostile
// source can send: nesting far deeper than any real document, and an object with very many keys. Deep
// nesting is refused by each with the same clear error before the reader holds more than the text's worth
// of memory; a wide object is read, its unknown keys ignored.

#include "auth/envelope.hpp"
#include "auth/tokens.hpp"
#include "http/message.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "testing/temp_dir.hpp"
#include "ui/settings.hpp"
#include "updater/manifest.hpp"
#include "updater/version.hpp"
#include "upload/journal.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tandrel {
namespace {

const std::string kRefusal = "nesting deeper than 256 levels";

// One reader: a document it reads, with "@" where members it does not know may be added, and the reading
// itself, which also checks the values it knows.
struct Reader {
    std::string name;
    std::string document;
    std::function<Result<void>(const std::string& text)> read;
};

std::string with_members(const std::string& document, const std::string& members) {
    std::string text = document;
    const auto at = text.find('@');
    text.replace(at, 1, members.empty() ? "" : "," + members);
    return text;
}

// How many objects and arrays are open where the members are added.
std::size_t depth_at_members(const std::string& document) {
    std::size_t depth = 0;
    for (char c : document.substr(0, document.find('@'))) {
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
    }
    return depth;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string many_members(std::size_t count) {
    std::string members;
    members.reserve(count * 10);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) members += ',';
        members += fmt::format(R"("{:05}":0)", i);
    }
    return members;
}

Result<void> expect(bool right, const char* what) {
    if (!right) return fail("read, but {} came out wrong", what);
    return ok();
}

class OutsideJson : public ::testing::Test {
protected:
    std::vector<Reader> readers() const {
        const std::string journal_path = (folder_ / "67e55044-10b1-426f-9247-bb680e5fe0c8.json").string();
        const std::string recording = (folder_ / "67e55044-10b1-426f-9247-bb680e5fe0c8.webm").string();
        return {
            {"a service answer", R"({"success":true,"data":{"accessToken":"a","refreshToken":"r"@}})",
             [](const std::string& text) -> Result<void> {
                 http::Response response;
                 response.status = 200;
                 response.body = text;
                 auto tokens = auth::api::unwrap_envelope<auth::tokens::Tokens>(response);
                 if (!tokens) return fail("{}", tokens.error().text());
                 return expect(*tokens == auth::tokens::Tokens{"a", "r"}, "the tokens");
             }},
            {"the keychain item", R"({"accessToken":"a","refreshToken":"r"@})",
             [](const std::string& text) -> Result<void> {
                 auto tokens = auth::tokens::parse_tokens(text);
                 if (!tokens) return std::move(tokens).error();
                 return expect(*tokens == auth::tokens::Tokens{"a", "r"}, "the tokens");
             }},
            {"a page message", R"({"id":1,"cmd":"c","args":{"source":"screen"}@})",
             [](const std::string& text) -> Result<void> {
                 auto message = shell::gtk::parse_page_message(text);
                 if (!message) return std::move(message).error();
                 return expect(message->id == 1 && message->command == "c" && message->args.at("source") == "screen",
                               "the call");
             }},
            {"the update manifest",
             R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://dl.example/a.tar.gz","signature":"c2ln"}}@})",
             [](const std::string& text) -> Result<void> {
                 auto release = updater::read_manifest(text, "linux-x86_64", *updater::parse_version("1.0.0"));
                 if (!release) return std::move(release).error();
                 return expect(*release && (*release)->url == "https://dl.example/a.tar.gz", "the release");
             }},
            {"an upload journal",
             R"({"client_start_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","app_bundle_id":"us.zoom.xos",)"
             R"("app_name":"Zoom","file":")" + recording + R"(","started_at":"2024-05-01T09:30:00Z",)"
             R"("stopped_at":null,"capture_done":false,"width":1728,"height":1117,"kind":"video",)"
             R"("meeting_id":null,"internal_token":null,"upload_base_url":null,"parts":[],)"
             R"("tail_shipped_bytes":0,"state":"Capturing"@})",
             [journal_path](const std::string& text) -> Result<void> {
                 std::ofstream(journal_path, std::ios::trunc) << text;
                 auto journal = upload::journal::Journal::load(journal_path);
                 if (!journal) return std::move(journal).error();
                 return expect(journal->app_name == "Zoom", "the journal");
             }},
            {"the settings file", R"({"silenced":["us.zoom.xos"]@})",
             [](const std::string& text) -> Result<void> {
                 auto settings = ui::parse_settings(text);
                 if (!settings) return std::move(settings).error();
                 return expect(settings->silenced == std::vector<std::string>{"us.zoom.xos"}, "the settings");
             }},
        };
    }

    testing::TempDir folder_;
};

TEST_F(OutsideJson, EachReaderReadsItsOwnDocument) {
    for (const Reader& reader : readers()) {
        auto read = reader.read(with_members(reader.document, ""));
        EXPECT_TRUE(read) << reader.name << ": " << read.error().message;
    }
}

TEST_F(OutsideJson, TextNestedAHundredThousandLevelsDeepIsRefused) {
    const std::string text = nested_arrays(100'000);
    for (const Reader& reader : readers()) {
        auto read = reader.read(text);
        ASSERT_FALSE(read) << reader.name;
        EXPECT_NE(read.error().message.find(kRefusal), std::string::npos) << reader.name << ": " << read.error().message;
    }
}

TEST_F(OutsideJson, AnUnknownKeyNestedSixteenThousandLevelsDeepIsRefused) {
    const std::string members = R"("later":)" + nested_arrays(16'000);
    for (const Reader& reader : readers()) {
        auto read = reader.read(with_members(reader.document, members));
        ASSERT_FALSE(read) << reader.name;
        EXPECT_NE(read.error().message.find(kRefusal), std::string::npos) << reader.name << ": " << read.error().message;
    }
}

TEST_F(OutsideJson, AHundredThousandUnknownKeysAreRead) {
    const std::string members = many_members(100'000);
    for (const Reader& reader : readers()) {
        auto read = reader.read(with_members(reader.document, members));
        EXPECT_TRUE(read) << reader.name << ": " << read.error().message;
    }
}

// A raw NUL is no JSON anywhere, so a text holding one is refused even where the value before it is whole:
// what follows the NUL is never taken as read, nor left unread.
TEST_F(OutsideJson, TextHoldingARawNulIsRefused) {
    using namespace std::string_literals;
    for (const Reader& reader : readers()) {
        const std::string document = with_members(reader.document, "");
        const std::vector<std::string> texts = {
            document + "\0"s + R"({"b":2})",
            document + "\0"s,
            document + " \0\n"s,
            "\0"s + document,
        };
        for (const std::string& text : texts) {
            EXPECT_FALSE(reader.read(text)) << reader.name << ": a NUL at " << text.find('\0');
        }
    }
}

// The limit is the same for all: as deep as it allows is read, one level more is refused.
TEST_F(OutsideJson, EveryReaderDrawsTheLineAtTheSameDepth) {
    for (const Reader& reader : readers()) {
        const std::size_t own = depth_at_members(reader.document);
        auto deepest = reader.read(with_members(reader.document, R"("later":)" + nested_arrays(256 - own)));
        EXPECT_TRUE(deepest) << reader.name << ": " << deepest.error().message;
        auto deeper = reader.read(with_members(reader.document, R"("later":)" + nested_arrays(257 - own)));
        ASSERT_FALSE(deeper) << reader.name;
        EXPECT_NE(deeper.error().message.find(kRefusal), std::string::npos) << reader.name;
    }
}

}  // namespace
}  // namespace tandrel
