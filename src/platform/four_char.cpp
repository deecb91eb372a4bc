/*
 * Renders 32-bit codes as text for logs and diagnostics.
 */
#include "platform/four_char.hpp"

#include <fmt/format.h>

namespace tandrel::platform {

std::string hex_code(std::uint32_t code) { return fmt::format("0x{:08x}", code); }

std::string code_text(std::uint32_t code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<char>((code >> shift) & 0xff);
        // Bytes from 0x80 up fail one of these tests whether char is signed or unsigned.
        if (byte < 0x20 || byte > 0x7e) return hex_code(code);
        text += byte;
    }
    return text + "'";
}

}  // namespace tandrel::platform
