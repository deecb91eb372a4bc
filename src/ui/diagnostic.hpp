#pragma once

// Where the desktop interface writes its diagnostic lines: plain lower-case lines, worded as they are
// documented, one line each.

#include <fmt/format.h>

#include <string_view>

namespace tandrel::ui {

void diagnostic_line(std::string_view line);

template <typename... Args>
void diagnostic(fmt::format_string<Args...> format, Args&&... args) {
    diagnostic_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tandrel::ui
