/*
 * An unregistered type ends the run here: its mangled name is made readable for the log line, then
 * the process aborts.
 */
#include "shell/state.hpp"
#include "diagnostics/diagnostics.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tandrel::shell::detail {

std::string readable_type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    // The demangler's buffer comes from malloc, and freeing null after a failure is harmless.
    std::free(demangled);
    return name;
}

void state_missing(const std::type_info& type) {
    diagnostics::write("state() called before manage() for {}", readable_type_name(type));
    std::abort();
}

}  // namespace tandrel::shell::detail
