#pragma once

// Unicode text handling on UTF-8 std::string / std::string_view, backed by ICU's tables.
//
// Functions that take text treat each ill-formed UTF-8 sequence as one U+FFFD (which is neither white
// space, alphabetic nor numeric); outputs are always valid UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::unicode {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Code point classes.
bool is_white_space(char32_t c);  // the White_Space property: blanks, tabs, line breaks, NBSP, U+3000, ...
bool is_alphabetic(char32_t c);   // the Alphabetic property: letters of every script (and a few marks)
bool is_numeric(char32_t c);      // general categories Nd, Nl, No: digits of every script, Roman numerals, ½
bool is_alphanumeric(char32_t c);  // alphabetic or numeric

// Removes White_Space characters from both ends; the result views the input.
std::string_view trim_white_space(std::string_view text);

// Full lower-case mapping of the root locale (not one code point at a time): "İ" becomes "i̇" (two code
// points), the Kelvin sign becomes "k", a final "Σ" becomes "ς".
std::string to_lower(std::string_view text);

// The maximal runs of alphanumeric characters, in order; everything else separates them. Views the input.
// "Hello, WORLD 42!" gives "Hello", "WORLD", "42".
std::vector<std::string_view> alphanumeric_runs(std::string_view text);

// One decoded code point and the number of bytes it took (an ill-formed sequence gives U+FFFD and valid ==
// false, with length covering the bytes skipped, at least 1).
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
// Decodes the code point that starts at byte `at` (which must be < text.size()).
Decoded decode_at(std::string_view text, std::size_t at);

// The code points of well-formed UTF-8, or none when the text is not.
std::optional<std::u32string> decode_utf8(std::string_view text);
// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF is written as U+FFFD).
void append_utf8(std::string& out, char32_t c);

}  // namespace tandrel::unicode
