/*
 * Looks up two environment variables in order and takes the first that holds an absolute path; the
 * folder itself is neither created nor checked for existence.
 */
#include "shell/data_home.hpp"

#include <cstdlib>

namespace tandrel::shell {

Result<std::filesystem::path> xdg_data_home(const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto read = [&](const char* name) -> std::optional<std::string> {
        if (getenv) return getenv(name);
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (auto xdg = read("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg);
    // An unset, empty or relative HOME ends in the error below. With HOME=/home/u the answer is
    // /home/u/.local/share.
    if (auto home = read("HOME"); home && !home->empty() && (*home)[0] == '/') {
        return std::filesystem::path(*home) / ".local" / "share";
    }
    return fail("could not resolve the application data folder: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace tandrel::shell
