#include "shell/gtk/lone_surrogates.hpp"

#include <charconv>
#include <optional>

namespace tandrel::shell::gtk {
namespace {

// The four hex digits of a "\u" escape at `at`, as the code unit they write.
std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    const char* first = text.data() + at;
    unsigned unit = 0;
    const auto [stop, error] = std::from_chars(first, first + 4, unit, 16);
    if (error != std::errc() || stop != first + 4) return std::nullopt;
    return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

MendedText mend_lone_surrogates(std::string_view text) {
    MendedText out;
    out.text.reserve(text.size());
    bool in_string = false;
    std::size_t string = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (in_string) ++string;
            in_string = !in_string;
        }
        if (!in_string || c != '\\' || i + 1 >= text.size()) {
            out.text += c;
            continue;
        }
        const auto unit = text[i + 1] == 'u' ? hex_unit(text, i + 2) : std::nullopt;
        if (!unit) {
            // Any other escape is kept whole; one that the reader does not take, it refuses itself.
            out.text.append(text.substr(i, 2));
            ++i;
            continue;
        }
        // A high half followed by a low one is a pair: one character, kept as it was written.
        std::size_t length = 6;
        if (is_high(*unit) && text.substr(i + 6, 2) == "\\u") {
            if (auto next = hex_unit(text, i + 8); next && is_low(*next)) length = 12;
        }
        if (length == 6 && (is_high(*unit) || is_low(*unit))) {
            out.text += "\\ufffd";
            out.strings.insert(string);
        } else {
            out.text.append(text.substr(i, length));
        }
        i += length - 1;
    }
    return out;
}

bool holds_marked(const json::Json& value, std::size_t& next, const std::set<std::size_t>& marked) {
    if (value.is_string()) return marked.contains(next++);
    bool found = false;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            found = marked.contains(next++) || found;
            found = holds_marked(member, next, marked) || found;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) found = holds_marked(element, next, marked) || found;
    }
    return found;
}

}  // namespace tandrel::shell::gtk
