#pragma once

// Four-character codes: CoreAudio names its selectors and scopes with four ASCII characters packed
// big-endian into 32 bits ('prs#' is 0x70727323). Diagnostics print them in hexadecimal.

#include <cstdint>
#include <string>

namespace tandrel::platform {

constexpr std::uint32_t four_char_code(const char (&code)[5]) {
    return (std::uint32_t{static_cast<unsigned char>(code[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(code[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(code[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(code[3])};
}

// "0x70727323": the form the diagnostics use.
std::string hex_code(std::uint32_t code);

// "'prs#'" when all four bytes are printable, else the hexadecimal form: for call logs.
std::string code_text(std::uint32_t code);

}  // namespace tandrel::platform
