/*
 * Tests run in order of precedence: the flag, then the display variables, and headless when
 * neither decides.
 */
#include "shell/backend_choice.hpp"

#include <algorithm>
#include <cstdlib>

namespace tandrel::shell {

BackendKind choose_backend(const std::vector<std::string>& args,
                           const std::function<std::optional<std::string>(const char*)>& getenv) {
    // An empty getenv falls back to the process environment, where null becomes nullopt before a
    // string is built from it.
    auto read = [&](const char* name) -> std::optional<std::string> {
        if (getenv) return getenv(name);
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // The size check keeps begin() + 1 valid for an empty command line.
    if (args.size() > 1 && std::find(args.begin() + 1, args.end(), "--headless") != args.end()) {
        return BackendKind::Headless;
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        auto value = read(name);
        if (value && !value->empty()) return BackendKind::Desktop;
    }
    return BackendKind::Headless;
}

}  // namespace tandrel::shell
