/*
 * Turns 16 kernel bytes into 32 hex digits, and compares two such texts without stopping at a
 * difference.
 */
#include "shell/gtk/secret.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <cerrno>

namespace tandrel::shell::gtk {

std::string random_secret() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // XOR leaves a set bit wherever two characters differ, and OR keeps it, so one mismatch shows
    // at the end.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace tandrel::shell::gtk
