/*
 * Runs a program with no input and collects its two outputs and its exit code. run_child opens a
 * pipe for each output, spawns the child, gives up its own copies of the write ends, drains both
 * pipes to their end and then reaps the child. Draining has to come before waiting, because a
 * child blocked on a full pipe would not exit.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace tandrel::testing {

namespace {

// Owns both ends, with -1 for one not held. Whoever closes an end by hand must set it to -1, or
// the destructor closes that number again.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    bool open() {
        int ends[2];
        // Close-on-exec makes the original ends vanish in the child at exec; the copies dup2 puts
        // on 1 and 2 do not carry the flag.
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        read = ends[0];
        write = ends[1];
        return true;
    }
};

// Reads both pipes to their end together, so a child that fills one of them never blocks on the other.
void drain(Pipe& out, Pipe& err, ChildRun& run) {
    std::array<pollfd, 2> fds{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open_ends = 2;
    char buffer[65536];
    while (open_ends > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A negative descriptor makes poll skip the entry. The pipe itself stays open
                // until its Pipe is destroyed.
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv) {
    ChildRun run;
    if (argv.empty()) return run;
    Pipe out, err;
    if (!out.open() || !err.open()) return run;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads end of file at once instead of sharing the test's own standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out.write);
    ::close(err.write);
    // While this process held a write end, drain would wait forever for the end of that output.
    out.write = err.write = -1;
    if (spawned != 0) return run;

    drain(out, err, run);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and is reported as -1, the same as one that
    // did not start.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::error_code ignored;
        // The error_code overload answers false for a folder that cannot be examined instead of
        // throwing.
        if (!folder.empty() && std::filesystem::exists(std::filesystem::path(folder) / program, ignored)) return true;
    }
    return false;
}

}  // namespace tandrel::testing
