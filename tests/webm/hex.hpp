/*
 * Converts between hex text and byte vectors, so tests can state expected bytes and show
 * differences as text.
 */
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::testing {

// "1A 45 DF" -> bytes; spaces and line breaks are ignored so goldens can be laid out by element.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Holds the first digit of a pair until the second arrives; -1 means none is pending.
    // Whitespace may even split a pair.
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (nibble < 0 || nibble > 15) throw std::invalid_argument("not a hex digit");
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // A digit left pending means half a byte, so the text is refused instead of dropping it.
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes before each byte but the first, so no space trails and empty input
        // gives an empty string.
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace tandrel::testing
