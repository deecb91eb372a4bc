#include "program.hpp"

#include "common/child_descriptors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tandrel::demo {

using nlohmann::json;

Result<DrivenProgram> DrivenProgram::start(const std::vector<std::string>& argv, const std::filesystem::path& error_file) {
    if (argv.empty()) return fail("no program to run");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("could not run {}: {}", argv[0], std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return fail("could not run {}: {}", argv[0], std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (auto kept = keep_only_standard_descriptors(actions); !kept) {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return kept.error().context("could not run {}", argv[0]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    DrivenProgram program;
    const int spawned = ::posix_spawn(&program.pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        program.pid_ = -1;
        return fail("could not run {}: {}", argv[0], std::strerror(spawned));
    }
    program.to_ = ::fdopen(in[1], "w");
    program.from_ = ::fdopen(out[0], "r");
    if (!program.to_ || !program.from_) return fail("could not talk to {}", argv[0]);
    // A program that ends early must not end the demo with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return program;
}

DrivenProgram DrivenProgram::adopt(pid_t pid, int to_fd, int from_fd) {
    DrivenProgram program;
    program.pid_ = pid;
    program.to_ = ::fdopen(to_fd, "w");
    program.from_ = ::fdopen(from_fd, "r");
    if (!program.to_) ::close(to_fd);
    if (!program.from_) ::close(from_fd);
    ::signal(SIGPIPE, SIG_IGN);
    return program;
}

DrivenProgram::DrivenProgram(DrivenProgram&& other) noexcept
    : pid_(other.pid_), to_(other.to_), from_(other.from_), status_(other.status_) {
    other.pid_ = -1;
    other.to_ = nullptr;
    other.from_ = nullptr;
}

DrivenProgram::~DrivenProgram() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

json DrivenProgram::ask(const json& request) {
    if (!to_ || !from_) return json{{"ok", false}, {"error", "the program ended"}};
    const std::string line = request.dump() + "\n";
    if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) return json{{"ok", false}, {"error", "the program ended"}};
    char* text = nullptr;
    std::size_t size = 0;
    if (::getline(&text, &size, from_) < 0) {
        std::free(text);
        return json{{"ok", false}, {"error", "the program ended"}};
    }
    json answer = json::parse(text, nullptr, false);
    std::free(text);
    if (!answer.is_object()) return json{{"ok", false}, {"error", "the program's answer cannot be read"}};
    return answer;
}

Result<json> DrivenProgram::value(const json& request) {
    json answer = ask(request);
    if (!answer.value("ok", false)) {
        return fail("{} {}: {}", request.value("op", std::string{"?"}), request.value("command", std::string{}),
                    answer.value("error", std::string{"no answer"}));
    }
    return answer.contains("value") ? answer["value"] : json(nullptr);
}

Result<json> DrivenProgram::invoke(const std::string& window, const std::string& command, json args) {
    return value({{"op", "invoke"}, {"window", window}, {"command", command}, {"args", std::move(args)}});
}

std::optional<int> DrivenProgram::wait(std::chrono::milliseconds limit) {
    if (to_) {
        std::fclose(to_);
        to_ = nullptr;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

bool DrivenProgram::running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

}  // namespace tandrel::demo
