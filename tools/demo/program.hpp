#pragma once

// `tandrel --drive` as a child process: its standard input and output are the driving line (one JSON
// request a line, one answer a line), its error output goes to a file.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::demo {

// How often the demo looks at what the program shows.
inline constexpr std::chrono::milliseconds kLook{250};

class DrivenProgram {
public:
    // argv[0] is the program's path; the child has this process's environment.
    static Result<DrivenProgram> start(const std::vector<std::string>& argv, const std::filesystem::path& error_file);
    // A child this process did not start itself but reaps (as the subreaper of an instance that another
    // child started), driven through these two open descriptors, which it takes over.
    static DrivenProgram adopt(pid_t pid, int to_fd, int from_fd);

    DrivenProgram(DrivenProgram&& other) noexcept;
    DrivenProgram& operator=(DrivenProgram&&) = delete;
    // Kills a child that is still running.
    ~DrivenProgram();

    // One request, its answer; {"ok": false, "error": ...} once the program has ended.
    nlohmann::json ask(const nlohmann::json& request);
    // The value of a request that must succeed.
    Result<nlohmann::json> value(const nlohmann::json& request);
    // A page call from `window`'s page.
    Result<nlohmann::json> invoke(const std::string& window, const std::string& command,
                                  nlohmann::json args = nlohmann::json::object());

    // Closes the driving line (the program keeps running) and waits up to `limit` for the exit status.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Whether the program still runs; once it has ended, its exit status is kept for `wait`.
    bool running();

private:
    DrivenProgram() = default;

    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    std::optional<int> status_;
};

}  // namespace tandrel::demo
