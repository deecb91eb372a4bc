/*
 * Starts a program with its three standard streams on pipes, feeds it, collects its output and
 * reports how it ended. run_child opens the pipes, spawns, closes the ends that belong to the
 * child, lets exchange run until both outputs are finished, and only then waits for the process.
 * That order matters: waiting first could hang on a child stuck writing to a full pipe, and
 * keeping the child's ends open here would hide the end of its output.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Owns both ends of a pipe; -1 marks an end not held, so closing twice does nothing. Pass it by
// reference, since a copy would close the same descriptors again.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_read();
        close_write();
    }
    bool open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        read = ends[0];
        write = ends[1];
        return true;
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Feeds the input and reads both outputs to their end together, so a child that fills one pipe never
// blocks on another.
void exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, ChildRun& run) {
    std::size_t fed = 0;
    if (input.empty()) in.close_write();
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    std::array<Pipe*, 2> outputs{&out, &err};
    char buffer[65536];
    for (;;) {
        // Rebuilt on each pass because ends close along the way; poll skips an entry whose
        // descriptor is -1.
        std::array<pollfd, 3> fds{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}}};
        if (out.read < 0 && err.read < 0) return;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // POLLERR means the reader is gone: the write then fails with EPIPE and the branch below
        // closes this end.
        if (in.write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(in.write, input.data() + fed, input.size() - fed);
            if (n > 0) fed += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || fed == input.size()) in.close_write();
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            // A hangup can arrive with data still in the pipe, so it is read like ordinary input
            // until read returns 0.
            if (outputs[i]->read < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(outputs[i]->read, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                outputs[i]->close_read();
            }
        }
    }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const std::string& input) {
    ChildRun run;
    // The untouched ChildRun, with exit_code -1 and signal 0, is the answer for every failure to
    // start.
    if (argv.empty()) return run;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) return run;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    // A child that outlives its test (a daemon it starts, say) must not hold this process's listening ports.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Returns the error number itself instead of setting errno; when it is not 0 there is no child
    // to wait for.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    in.close_read();
    out.close_write();
    err.close_write();
    if (spawned != 0) return run;

    // A child that exits without reading its input must not end this process with SIGPIPE.
    struct sigaction ignore {};
    // SIGPIPE is ignored only after the spawn, because a child would inherit an ignored signal
    // across exec.
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    exchange(in, out, err, input, run);
    ::sigaction(SIGPIPE, &previous, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives exit_code 3 and signal 0; death by SIGKILL leaves exit_code at -1 and
    // sets signal to 9.
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

// Looks for the name only, not for permission to run it. A PATH of "/usr/bin::/bin" has an empty
// middle entry, which is skipped.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::error_code ignored;
        if (!folder.empty() && std::filesystem::exists(std::filesystem::path(folder) / program, ignored)) return true;
    }
    return false;
}

}  // namespace tandrel::testing
