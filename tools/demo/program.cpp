/*
 * Runs a child program and talks to it over its standard input and output, one JSON line for a
 * request and one for its answer. start or adopt fills the object; ask writes a line and has
 * read_line collect the reply, and value and invoke turn that reply into a Result. Requests and
 * answers are matched by order alone, so after a late answer the object refuses further requests.
 * wait closes the input and gives the child time to end; the destructor kills one that is still
 * running.
 */
#include "program.hpp"

#include "common/child_descriptors.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// The child gets this process's environment; POSIX leaves the declaration to the program.
extern char** environ;

namespace tandrel::demo {

using nlohmann::json;

Result<DrivenProgram> DrivenProgram::start(const std::vector<std::string>& argv, const std::filesystem::path& error_file,
                                           std::chrono::milliseconds answer_limit) {
    if (argv.empty()) return fail("no program to run");
    // Index 0 is the reading end and 1 the writing end: the child reads from in[0] and writes to
    // out[1].
    int in[2], out[2];
    // Close-on-exec keeps the pipe's original ends out of the child. Were it to hold in[1], it
    // would not see the end of its own input when wait closes this side.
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
    // File actions run in the order they were added, so this must follow the ones that put the
    // pipes on 0 and 1.
    if (auto kept = keep_only_standard_descriptors(actions); !kept) {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return kept.error().context("could not run {}", argv[0]);
    }
    std::vector<char*> args;
    // The call wants pointers to non-const characters but does not write through them. They point
    // into argv, which outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    DrivenProgram program;
    program.answer_limit_ = answer_limit;
    // args[0] is taken as a path and not searched for in PATH. A failure comes back as the return
    // value, not in errno.
    const int spawned = ::posix_spawn(&program.pid_, args[0], &actions, nullptr, args.data(), environ);
    // After this the parent gives up the child's two ends; if it kept out[1], reading from out[0]
    // would not reach an end even with the child gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        // The pid is not defined after a failed spawn, and the destructor would kill whatever
        // process it named.
        program.pid_ = -1;
        return fail("could not run {}: {}", argv[0], std::strerror(spawned));
    }
    program.to_ = ::fdopen(in[1], "w");
    program.from_ = out[0];
    // The child already runs here; leaving destroys the object, which kills and reaps it.
    if (!program.to_) return fail("could not talk to {}", argv[0]);
    // A program that ends early must not end the demo with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return program;
}

// Takes over the process and both descriptors. The pid must be a child of this process, since its
// end is learned through waitpid.
DrivenProgram DrivenProgram::adopt(pid_t pid, int to_fd, int from_fd) {
    DrivenProgram program;
    program.pid_ = pid;
    program.to_ = ::fdopen(to_fd, "w");
    program.from_ = from_fd;
    if (!program.to_) ::close(to_fd);
    ::signal(SIGPIPE, SIG_IGN);
    return program;
}

DrivenProgram::DrivenProgram(DrivenProgram&& other) noexcept
    : pid_(other.pid_),
      to_(other.to_),
      from_(other.from_),
      received_(std::move(other.received_)),
      answer_limit_(other.answer_limit_),
      unanswered_(std::move(other.unanswered_)),
      status_(other.status_) {
    // Empties the source, so that its destructor neither closes the descriptors nor kills the
    // process that now belongs here.
    other.pid_ = -1;
    other.to_ = nullptr;
    other.from_ = -1;
}

DrivenProgram::~DrivenProgram() {
    if (to_) std::fclose(to_);
    if (from_ >= 0) ::close(from_);
    // Once the status has been collected the system may give the pid to another process, so only
    // an uncollected child is killed. The wait after it leaves no zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Reports failures as an answer too, an object with "ok" false and an "error", so callers have one
// shape to read.
json DrivenProgram::ask(const json& request) {
    const std::string op = request.value("op", std::string{"?"});
    if (unanswered_) return json{{"ok", false}, {"error", fmt::format("the program stopped answering at its {}", *unanswered_)}};
    if (!to_ || from_ < 0) return json{{"ok", false}, {"error", "the program ended"}};
    // dump() escapes line breaks inside strings, so a request stays on one line.
    const std::string line = request.dump() + "\n";
    if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) return json{{"ok", false}, {"error", "the program ended"}};
    bool late = false;
    auto text = read_line(late);
    if (late) {
        // A late answer would be taken for the next request's: the line is given up.
        unanswered_ = fmt::format("\"{}\" request", op);
        return json{{"ok", false}, {"error", fmt::format("the program did not answer within {} s", answer_limit_.count() / 1000.0)}};
    }
    if (!text) return json{{"ok", false}, {"error", "the program ended"}};
    // Without exceptions a failed parse gives a discarded value, which is no object and is caught
    // by the next test.
    json answer = json::parse(*text, nullptr, false);
    if (!answer.is_object()) return json{{"ok", false}, {"error", "the program's answer cannot be read"}};
    return answer;
}

// Returns one line without its line break. Bytes after it stay in received_ for the next call:
// "ab\ncd" gives "ab" and keeps "cd". With no line, `late` tells a program that is too slow from
// one that ended.
std::optional<std::string> DrivenProgram::read_line(bool& late) {
    // Set once, so bytes that trickle in do not extend the limit.
    const auto until = std::chrono::steady_clock::now() + answer_limit_;
    bool ended = false;
    for (;;) {
        if (const auto end = received_.find('\n'); end != std::string::npos) {
            std::string line = received_.substr(0, end);
            received_.erase(0, end + 1);
            return line;
        }
        // Waited for in slices, since the program's end need not end its output: the instance an update
        // relaunches inherits it. What it wrote before its end is still read.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const auto slice = ended ? std::chrono::milliseconds(0) : std::clamp(left, std::chrono::milliseconds(0), kLook);
        pollfd readable{from_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (ended) return std::nullopt;
            if (!running()) {
                // One more round without waiting: the program may have written its last line
                // between the poll and this check.
                ended = true;
                continue;
            }
            if (left <= std::chrono::milliseconds(0)) {
                late = true;
                return std::nullopt;
            }
            continue;
        }
        char buffer[4096];
        const ssize_t n = ready < 0 ? -1 : ::read(from_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of output or an error; a last piece without a line break is not returned.
        if (n <= 0) return std::nullopt;
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<json> DrivenProgram::value(const json& request) {
    json answer = ask(request);
    // A missing "ok" counts as a failure. The message names the request, as in "invoke
    // desktop_live_transcript: the program ended".
    if (!answer.value("ok", false)) {
        const std::string command = request.value("command", std::string{});
        return fail("{}{}{}: {}", request.value("op", std::string{"?"}), command.empty() ? "" : " ", command,
                    answer.value("error", std::string{"no answer"}));
    }
    // Success without a value gives null, so callers must check the type before they use it.
    return answer.contains("value") ? answer["value"] : json(nullptr);
}

Result<json> DrivenProgram::invoke(const std::string& window, const std::string& command, json args) {
    return value({{"op", "invoke"}, {"window", window}, {"command", command}, {"args", std::move(args)}});
}

// Closing the input tells the child that no more requests come; ask fails from then on. Gives
// nothing when the child still runs at the limit.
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
    // With WNOHANG the result is 0 while the child runs. A child can be reaped once, so its status
    // is kept for later calls.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    // As a shell reports it: exit(3) gives 3, and an end by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

}  // namespace tandrel::demo
