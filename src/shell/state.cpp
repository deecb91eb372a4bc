#include "shell/state.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tandrel::shell::detail {

std::string readable_type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    std::free(demangled);
    return name;
}

void state_missing(const std::type_info& type) {
    std::fputs(fmt::format("state() called before manage() for {}\n", readable_type_name(type)).c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace tandrel::shell::detail
