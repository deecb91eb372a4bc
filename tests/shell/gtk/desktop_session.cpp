/*
 * Builds a temporary X11 desktop out of child processes and points this process's environment at
 * it. The order in start() matters: the server needs its cookie file before launch, the client's
 * cookie needs the display number the server reports, and the bus starts last so that it inherits
 * the finished environment. Both daemons report back through a pipe, read with a time limit. An
 * early return destroys the local session, whose destructor stops whatever was started and removes
 * the folder.
 */
#include "desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace tandrel::shell::testing {
namespace {

// In the child, keep_fd becomes descriptor 3 and stdout_fd becomes standard output; a negative
// value means not wanted. File actions run in the order added, so the closing step must come after
// the copies. Returns the pid, which the caller has to wait for, or -1.
pid_t spawn(const std::vector<std::string>& args, int keep_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Close-on-exec applies to this descriptor only; the copies made by dup2 stay open across
    // exec.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
        posix_spawn_file_actions_adddup2(&actions, devnull, 0);
        if (stdout_fd < 0) posix_spawn_file_actions_adddup2(&actions, devnull, 1);
        posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    }
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    // The pipe end the child writes to keeps its number (3) across exec.
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
    // The session's daemons outlive the test that started them: they get none of its sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, keep_fd >= 0 ? 4 : 3);
    std::vector<char*> argv;
    // These pointers borrow from args, which outlives the call.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (devnull >= 0) ::close(devnull);
    return status == 0 ? pid : -1;
}

// One line from `fd`, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::chrono::seconds limit) {
    std::string line;
    // The deadline is fixed once, so a writer that trickles bytes can't extend the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        // At end of file an unfinished line still counts, but no bytes at all gives nullopt. A
        // bare newline gives an engaged empty string, which is why callers also test empty().
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line.push_back(c);
    }
}

bool run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args, -1, -1);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure, just like a nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The guard matters because kill with -1 would signal every process it may reach. Resetting pid to
// -1 makes a second call do nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

std::string cookie() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) std::abort();
    std::string hex;
    char pair[3];
    for (unsigned char b : bytes) {
        // Two digits per byte keep leading zeros: 10 becomes "0a", and 16 bytes become 32 digits.
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

}  // namespace

std::optional<DesktopSession> DesktopSession::start(std::string& why) {
    DesktopSession session;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char folder[] = "/tmp/tandrel-desktop-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        why = "no private folder";
        return std::nullopt;
    }
    session.root_ = folder;
    for (const char* sub : {"cache", "data", "config", "run"}) std::filesystem::create_directory(session.root_ / sub);
    ::chmod((session.root_ / "run").c_str(), 0700);

    // The server reads every cookie in its file whatever display the entry names; clients need theirs to
    // name the display, which is known only once the server has picked it.
    std::string secret = cookie();
    auto server_auth = (session.root_ / "server.auth").string();
    auto client_auth = (session.root_ / "client.auth").string();
    if (!run({"xauth", "-q", "-f", server_auth, "add", ":0", "MIT-MAGIC-COOKIE-1", secret})) {
        why = "xauth could not write the server's cookie";
        return std::nullopt;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = "no pipe for the display number";
        return std::nullopt;
    }
    session.xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-auth", server_auth, "-nolisten", "tcp", "-screen", "0",
                           "1280x800x24", "-nocursor"},
                          fds[1], -1);
    ::close(fds[1]);
    // This process's copy of the write end is already closed, so if Xvfb exits without writing,
    // the read ends at once instead of after 20 seconds.
    auto number = read_line(fds[0], std::chrono::seconds(20));
    ::close(fds[0]);
    if (session.xvfb_ < 0 || !number || number->empty()) {
        why = "Xvfb did not start";
        return std::nullopt;
    }
    // A reported number of 99 becomes ":99".
    session.display_ = ":" + *number;
    if (!run({"xauth", "-q", "-f", client_auth, "add", session.display_, "MIT-MAGIC-COOKIE-1", secret})) {
        why = "xauth could not write the client's cookie";
        return std::nullopt;
    }
    ::setenv("XAUTHORITY", client_auth.c_str(), 1);
    ::setenv("DISPLAY", session.display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("XDG_CACHE_HOME", (session.root_ / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (session.root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (session.root_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (session.root_ / "run").c_str(), 1);
    // Software drawing: a virtual framebuffer has no GPU.
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) {
        why = "no pipe for the bus address";
        return std::nullopt;
    }
    // With --nofork the spawned pid stays the daemon's own, so stop() reaches it.
    session.bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, -1, address[1]);
    ::close(address[1]);
    auto bus = read_line(address[0], std::chrono::seconds(20));
    ::close(address[0]);
    if (session.bus_ < 0 || !bus || bus->empty()) {
        why = "dbus-daemon did not start";
        return std::nullopt;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    return session;
}

DesktopSession::DesktopSession(DesktopSession&& other) noexcept
    : root_(std::move(other.root_)), display_(std::move(other.display_)), xvfb_(other.xvfb_), bus_(other.bus_) {
    // The emptied source must neither stop the daemons nor delete the folder when it is destroyed,
    // since the new object owns them now.
    other.root_.clear();
    other.xvfb_ = -1;
    other.bus_ = -1;
}

DesktopSession::~DesktopSession() {
    stop(bus_);
    stop(xvfb_);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

}  // namespace tandrel::shell::testing
