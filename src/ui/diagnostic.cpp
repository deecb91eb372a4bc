/*
 * Writes one diagnostic line to standard error and flushes it at once.
 */
#include "ui/diagnostic.hpp"

#include <cstdio>
#include <string>

namespace tandrel::ui {

void diagnostic_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace tandrel::ui
