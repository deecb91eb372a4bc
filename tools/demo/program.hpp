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
// How long the program may take to answer one request. Its own waits on the desktop shell (a page's answer, a
// picture) give up after 30 s; this bound is for a program stuck past them, so that the demo ends and says
// which request went unanswered instead of waiting for ever.
inline constexpr std::chrono::seconds kAnswerLimit{60};

class DrivenProgram {
public:
    // argv[0] is the program's path; the child has this process's environment.
    static Result<DrivenProgram> start(const std::vector<std::string>& argv, const std::filesystem::path& error_file,
                                       std::chrono::milliseconds answer_limit = kAnswerLimit);
    // A child this process did not start itself but reaps (as the subreaper of an instance that another
    // child started), driven through these two open descriptors, which it takes over.
    static DrivenProgram adopt(pid_t pid, int to_fd, int from_fd);

    DrivenProgram(DrivenProgram&& other) noexcept;
    DrivenProgram& operator=(DrivenProgram&&) = delete;
    // Kills a child that is still running.
    ~DrivenProgram();

    // One request, its answer; {"ok": false, "error": ...} once the program has ended, or when it gave no
    // answer within the answer limit, after which it is asked nothing more.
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
    // Which request the program left unanswered past the answer limit, if one did.
    std::optional<std::string> unanswered() const { return unanswered_; }

private:
    DrivenProgram() = default;
    // The next line the program writes, without its newline; none when the line ends or (`late`) the answer
    // limit passes first.
    std::optional<std::string> read_line(bool& late);

    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    int from_ = -1;
    std::string received_;  // what the program wrote after the last line taken
    std::chrono::milliseconds answer_limit_ = kAnswerLimit;
    std::optional<std::string> unanswered_;
    std::optional<int> status_;
};

}  // namespace tandrel::demo
