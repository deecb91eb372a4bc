#pragma once

// The program's one way to report a diagnostic: a plain line, written exactly as worded to standard error.
// Tests read the lines through diagnostics::Capture instead of redirecting standard error.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tandrel::diagnostics {

// Writes `line` and a newline to standard error in one write, so that lines from several threads never
// interleave. While a Capture is alive the line goes to the capture instead.
void write(std::string_view line);

template <typename... Args>
void write(fmt::format_string<Args...> format, Args&&... args) {
    write(std::string_view{fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace tandrel::diagnostics
