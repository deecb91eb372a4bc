/*
 * Runs a tool to its end and hands back its exit code and everything it wrote. The child gets the
 * write ends of two pipes as its output and error; the parent closes its own copies, drains both
 * pipes to their end and only then reaps the child. That order matters: an open copy of a write
 * end would keep the end of file from coming, and waiting first would hang on a tool blocked by a
 * full pipe. `run_checked` builds on this and turns a bad exit into a failure.
 */
#include "run_program.hpp"

#include "common/child_descriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tandrel::demo {

namespace {

// Owns both descriptors, with -1 for a closed one, so each end can be closed early and the
// destructor closes just what is left. Copying is off because two owners would close the same
// number twice.
class Pipe {
public:
    Pipe() {
        // Close-on-exec keeps the original descriptors out of the child; the copies made by `dup2`
        // do not carry the flag and survive the exec.
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool valid() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// Loops because a write may take only part of the bytes. An error ends the echo quietly, as the
// caller has already stored the text.
void echo_bytes(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads both pipes to their end together, so a tool that fills one while we wait on the other cannot stall.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, Echo echo) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    const std::array<int, 2> echoes{STDOUT_FILENO, STDERR_FILENO};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // `poll` skips negative descriptors and leaves their `revents` at 0. A closed writer
            // is reported even though only `POLLIN` was asked for, and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                if (echo == Echo::on) echo_bytes(echoes[i], buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // Takes the entry out of the polling without closing it; the `Pipe` still owns the
                // descriptor. An interrupted read reaches neither branch and is tried again.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Trailing blanks and line ends are passed over first: "a\nb\n\n" has its last other character at
// 2 and the newline before it at 1, which gives "b". Text of nothing else gives an empty string.
std::string last_line(const std::string& text) {
    auto end = text.find_last_not_of("\r\n ");
    if (end == std::string::npos) return {};
    auto begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

}  // namespace

Result<ProgramRun> run_program(const std::vector<std::string>& arguments, Echo echo) {
    if (arguments.empty()) return fail("no program to run");
    Pipe out, err;
    if (!out.valid() || !err.valid()) return fail("could not run {}: {}", arguments[0], std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that reads its input meets the end at once instead of waiting on the demo's own
    // input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
    if (auto kept = keep_only_standard_descriptors(actions); !kept) {
        posix_spawn_file_actions_destroy(&actions);
        return kept.error().context("could not run {}", arguments[0]);
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // The pointers lead into `arguments`, which outlives the spawn. The list must end with a null
    // pointer.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // `posix_spawnp` returns the error number itself, so `errno` is not consulted.
    if (spawned != 0) return fail("could not run {}: {}", arguments[0], std::strerror(spawned));
    out.close_write();
    err.close_write();

    ProgramRun run;
    drain(out.read_end(), err.read_end(), run.out, run.err, echo);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("could not wait for {}: {}", arguments[0], std::strerror(errno));
    }
    // Exit code 3 gives 3 and a kill gives -1; both are a successful result here, and the caller
    // judges them.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

Result<std::string> run_checked(const std::vector<std::string>& arguments) {
    auto run = run_program(arguments);
    if (!run) return run.error();
    if (run->exit_code != 0) {
        const auto line = last_line(run->err);
        if (run->exit_code < 0) return fail("{} was ended by a signal", arguments[0]);
        // Reads "sox exited with 2: <last error line>", or stops after the number when the tool
        // wrote no error text.
        return fail("{} exited with {}{}{}", arguments[0], run->exit_code, line.empty() ? "" : ": ", line);
    }
    return std::move(run->out);
}

}  // namespace tandrel::demo
