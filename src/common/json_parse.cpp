#include "common/json_parse.hpp"

#include "common/json_tree_builder.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tandrel::json {

std::string nesting_refusal() { return fmt::format("nesting deeper than {} levels", MAX_DEPTH); }

bool is_nesting_refusal(const Error& error) { return error.message == nesting_refusal(); }

std::string duplicate_key_message(const std::string& key) {
    constexpr std::size_t LONGEST_NAMED_KEY = 64;
    bool printable = key.size() <= LONGEST_NAMED_KEY;
    for (unsigned char c : key) printable = printable && c >= 0x20 && c != 0x7F;
    return printable ? fmt::format("duplicate key \"{}\"", key) : std::string{"duplicate key"};
}

std::string invalid_at(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    const std::size_t end = std::min(offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("not valid JSON (line {}, column {})", line, column);
}

Result<Json> parse_strict(std::string_view text) {
    // The library's own DOM parser would silently keep one of the two values of a repeated key.
    auto refuse = [](Json::object_t&, const std::string&) { return false; };
    return build_tree<Json>(text, refuse);
}

}  // namespace tandrel::json
