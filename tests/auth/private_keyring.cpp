/*
 * Runs a session bus and a keyring daemon as child processes inside a temporary folder, and
 * reports success only once the keyring answers for the Secret Service name. The order is fixed:
 * the bus must print its address before the keyring can be given it, and the keyring must have its
 * password before it is waited for. The object under construction owns whatever has been started,
 * so an early return from start() ends those processes through the destructor. The bus address is
 * also put in the environment of the whole process, so it affects later code that looks there for
 * the session bus.
 */
#include "private_keyring.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tandrel::testing {

namespace {

// Throwaway password of the private login keyring (an empty one leaves the keyring uncreated).
constexpr const char* kKeyringPassword = "tandrel-test-keyring";

// Owns both ends of a pipe, with -1 standing for an end that is not open. Closing an end resets it
// to -1, so the destructor cannot close a descriptor number that has since been reused.
struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        // Close-on-exec keeps the daemons from inheriting the original ends. The copies that
        // spawn() makes with dup2 do not carry the flag, so a child gets just the end meant for
        // it.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_read() { if (read >= 0) ::close(read), read = -1; }
    void close_write() { if (write >= 0) ::close(write), write = -1; }
    ~Pipe() { close_read(); close_write(); }
};

// Copies this process's environment without the overridden names and then appends the overrides,
// so no overridden name keeps its inherited entry.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        bool replaced = false;
        // The "=" belongs to the match: overriding HOME must drop "HOME=/x" but keep
        // "HOMEPAGE=/x".
        for (const auto& [name, value] : overrides) replaced |= text.rfind(name + "=", 0) == 0;
        if (!replaced) env.push_back(text);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

// Looks the program up on PATH and returns its process id, or -1 on failure. A negative descriptor
// leaves that stream as inherited. The pointer arrays borrow the strings of `args` and `env`,
// which therefore must stay unchanged until the call returns.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Reads a byte at a time so that nothing after the line break is consumed. Each poll waits at most
// 100 ms, which lets the loop look at the deadline again while the pipe is silent. End of input
// before a line break gives none, even if part of a line has arrived.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// Opens a connection of its own for each question, independent of GLib's shared session bus
// connection. A failed connection or call counts as "not owned", so the caller simply asks again.
bool secrets_name_owned(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    bool owned = false;
    if (reply != nullptr) {
        gboolean value = FALSE;
        g_variant_get(reply, "(b)", &value);
        owned = value != FALSE;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owned;
}

// Asks politely for up to 50 × 20 ms, about one second, then kills. Waiting for the child also
// reaps it, so no zombie stays behind. The guard matters because kill() takes 0 and -1 as whole
// groups of processes, not as one child.
void end_process(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

std::optional<PrivateKeyring> PrivateKeyring::start(std::string& why) {
    PrivateKeyring keyring;
    keyring.home_ = std::make_unique<TempDir>();
    const auto& root = keyring.home_->path();
    // The runtime folder must be accessible to its owner alone under the XDG rules, hence the 0700
    // below.
    for (const char* sub : {"home", "data", "run"}) std::filesystem::create_directory(root / sub);
    ::chmod((root / "run").c_str(), 0700);
    auto env = environment_with({{"HOME", (root / "home").string()},
                                 {"XDG_DATA_HOME", (root / "data").string()},
                                 {"XDG_RUNTIME_DIR", (root / "run").string()}});

    Pipe address;
    if (!address.open()) {
        why = "no pipe for the bus address";
        return std::nullopt;
    }
    // Without forking, the process id returned here stays that of the bus itself, which the
    // destructor relies on. The address is printed to descriptor 1, the write end of the pipe.
    keyring.bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, env, -1,
                             address.write);
    // With this process's copy closed, a daemon that exits early ends the input at once, and
    // read_line() need not run out its ten seconds.
    address.close_write();
    if (keyring.bus_pid_ < 0) {
        why = "dbus-daemon could not be started";
        return std::nullopt;
    }
    auto bus = read_line(address.read, std::chrono::seconds(10));
    if (!bus || bus->empty()) {
        why = "dbus-daemon gave no address";
        return std::nullopt;
    }
    keyring.bus_address_ = *bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);

    // Built anew because the keyring daemon has to join the private bus, whose address was unknown
    // when the first environment was made.
    env = environment_with({{"HOME", (root / "home").string()},
                            {"XDG_DATA_HOME", (root / "data").string()},
                            {"XDG_RUNTIME_DIR", (root / "run").string()},
                            {"DBUS_SESSION_BUS_ADDRESS", *bus}});
    Pipe password;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!password.open()) {
        why = "no pipe for the keyring password";
        return std::nullopt;
    }
    keyring.keyring_pid_ = spawn({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, env,
                                 password.read, devnull);
    if (devnull >= 0) ::close(devnull);
    password.close_read();
    if (keyring.keyring_pid_ < 0) {
        why = "gnome-keyring-daemon could not be started";
        return std::nullopt;
    }
    const std::string secret = kKeyringPassword;
    if (::write(password.write, secret.data(), secret.size()) != static_cast<ssize_t>(secret.size())) {
        why = "the keyring password could not be handed over";
        return std::nullopt;
    }
    // The daemon reads the password up to the end of its input, so closing the last write end is
    // what completes it.
    password.close_write();

    // A started process is not yet a usable service; returning before the name is owned would let
    // a test's first keychain call race the daemon.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!secrets_name_owned(keyring.bus_address_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            why = "gnome-keyring-daemon did not take the Secret Service name";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return keyring;
}

// Returning the keyring from start() moves it into the optional. The source must give up its
// process ids, or its destructor would end the daemons the new object now owns.
PrivateKeyring::PrivateKeyring(PrivateKeyring&& other) noexcept
    : home_(std::move(other.home_)),
      bus_address_(std::move(other.bus_address_)),
      bus_pid_(other.bus_pid_),
      keyring_pid_(other.keyring_pid_) {
    other.bus_pid_ = -1;
    other.keyring_pid_ = -1;
}

// The keyring goes first because it is a client of the bus. The folder is a member and so is
// removed after this body, when both daemons have ended.
PrivateKeyring::~PrivateKeyring() {
    end_process(keyring_pid_);
    end_process(bus_pid_);
}

}  // namespace tandrel::testing
