/*
 * Lets one launch per user and identifier become the primary, and passes later launches to it over
 * a Unix socket. acquire finds the socket path, takes the file lock and tries to connect: if
 * someone listens, hand_over sends the arguments and working folder, otherwise the stale socket is
 * replaced and this process listens. start_listening then runs listen_loop on a thread;
 * connections made before that wait in the socket's backlog. remove_socket stops the thread and
 * deletes the socket, and the destructor calls it too. The role decides whether these later calls
 * do anything.
 */
#include "shell/single_instance.hpp"
#include "common/json_parse.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tandrel::shell {
namespace {

// In bytes. Limits what a sender sends and also what a received length can make the reader
// allocate.
constexpr std::size_t kMaxMessage = 1 << 20;
// Applies to each wait for readiness, not to a whole message: every chunk that gets through starts
// the time afresh.
constexpr int kIoTimeoutMs = 5000;

// A folder of ours that nobody else can enter: owned by us, not a link, no access for group or others.
bool private_folder(const std::filesystem::path& folder) {
    // lstat does not follow a link, so a link to a folder fails the directory test below.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    // The mask picks the bits of group and others: mode 0700 passes, while 0750 leaves 050 and
    // fails.
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

Result<std::filesystem::path> fallback_folder(const std::string& identifier) {
    std::error_code ignored;
    auto base = std::filesystem::temp_directory_path(ignored);
    if (base.empty()) base = "/tmp";
    auto folder = base / fmt::format("{}-{}", identifier, ::getuid());
    // An existing folder is fine, since an earlier launch may have made it. Anyone can create
    // names in a shared temporary folder, so the check below decides whether it is really ours.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("could not create {}: {}", folder.string(), std::strerror(errno));
    }
    if (!private_folder(folder)) return fail("{} is not a private folder of this user", folder.string());
    return folder;
}

bool same_user(int fd) {
    // The kernel supplies these credentials for the connected peer; they are not something the
    // peer writes into the message.
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == ::getuid();
}

bool wait_for(int fd, short events) {
    pollfd entry{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, kIoTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A timeout gives 0 and counts as failure, as does an error or hang-up reported without the
    // wanted event.
    return ready > 0 && (entry.revents & events) != 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        if (!wait_for(fd, POLLOUT)) return false;
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by
        // default ends the process. Here it is just a failed send.
        ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool read_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        if (!wait_for(fd, POLLIN)) return false;
        ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer closed the stream, so a message cut short fails instead of passing
        // as a shorter one.
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The length must stay below the array's size to leave room for the closing NUL: an array of
    // 108 bytes takes at most 107 characters.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// NobodyListens is what permits replacing the socket file. An error that does not prove this is
// Failed, and acquire then leaves the file alone.
enum class Reach { Connected, NobodyListens, Failed };

struct Reached {
    Reach reach;
    // Open only with Connected; whoever receives it must close it.
    int fd = -1;
};

Reached connect_to(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!fill_address(path, address)) return {Reach::Failed};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Reach::Failed};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        // ENOENT means there is no socket file, ECONNREFUSED that the file exists but no process
        // accepts on it.
        return {error == ENOENT || error == ECONNREFUSED ? Reach::NobodyListens : Reach::Failed};
    }
    return {Reach::Connected, fd};
}

// Sends `launch` over the connection `fd` (which it closes) and waits for the running instance's receipt.
bool hand_over(int fd, const std::filesystem::path& path, const Launch& launch) {
    if (!same_user(fd)) {
        diagnostics::write(fmt::format("single instance: {} belongs to another user", path.string()));
        ::close(fd);
        return false;
    }
    // Command-line arguments and folder names need not be valid UTF-8. The default dump would
    // throw on them; this one puts a replacement character in place of the bad bytes.
    std::string body = nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::uint32_t length = static_cast<std::uint32_t>(body.size());
    // Highest byte first, as listen_loop reads it: a length of 300 goes out as 0, 0, 1, 44.
    char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    char ack = 0;
    // The size test comes first, so an oversized launch sends nothing and the hand-over fails.
    bool done = body.size() <= kMaxMessage && write_all(fd, header, 4) && write_all(fd, body.data(), body.size()) &&
                read_all(fd, &ack, 1) && ack == 1;
    ::close(fd);
    return done;
}

// `listen_fd` is written only on success. Once bind has created the socket file, a later failure
// removes it again.
bool listen_on(const std::filesystem::path& path, int& listen_fd, int (&wake_pipe)[2]) {
    sockaddr_un address;
    fill_address(path, address);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        diagnostics::write(
            fmt::format("single instance: could not listen on {}: {}", path.string(), std::strerror(errno)));
        ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd, 16) != 0 || ::pipe2(wake_pipe, O_CLOEXEC) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    listen_fd = fd;
    return true;
}

// Removes a socket file left by an instance that ended without cleaning up, but nothing else.
void remove_stale(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid()) {
        ::unlink(path.c_str());
    }
}

// Only the last extension changes: `a.b.sock` gives `a.b.lock`.
std::filesystem::path lock_path_for(const std::filesystem::path& socket) {
    auto path = socket;
    path.replace_extension(".lock");
    return path;
}

// Holds the exclusive lock on the file beside the socket while it lives. Whoever holds it is the only one
// that may look for a running instance, make the socket or remove it, so two launches at the same moment
// cannot both find nobody and then remove each other's fresh socket as stale.
class SocketLock {
public:
    // Blocks until the lock is free. An error other than an interruption sets the descriptor to
    // -1, which ends the loop and makes held() false.
    explicit SocketLock(int fd) : fd_(fd) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            diagnostics::write(fmt::format("single instance: could not lock: {}", std::strerror(errno)));
            fd_ = -1;
        }
    }
    ~SocketLock() {
        // Unlocks but does not close: the descriptor belongs to SingleInstance, which locks it
        // again in remove_socket.
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    SocketLock(const SocketLock&) = delete;
    SocketLock& operator=(const SocketLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

Result<std::filesystem::path> single_instance_socket_path(const std::string& identifier,
                                                          const std::optional<std::filesystem::path>& runtime_dir) {
    std::optional<std::filesystem::path> folder = runtime_dir;
    if (!folder) {
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        if (xdg != nullptr && xdg[0] == '/') folder = xdg;
    }
    // A folder given by the caller must pass this test as well; otherwise the fallback is used.
    if (!folder || !private_folder(*folder)) {
        auto fallback = fallback_folder(identifier);
        if (!fallback) return fallback.error();
        folder = *fallback;
    }
    auto path = *folder / (identifier + ".sock");
    sockaddr_un probe;
    // Tested here so that listen_on can fill the same address without looking at the result.
    if (!fill_address(path, probe)) return fail("the socket path {} is too long", path.string());
    return path;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const Launch& launch,
                                                        const std::optional<std::filesystem::path>& runtime_dir) {
    // Never null to the caller: when a step fails, the guard comes back with the role it was
    // constructed with.
    std::unique_ptr<SingleInstance> guard(new SingleInstance());
    auto path = single_instance_socket_path(identifier, runtime_dir);
    if (!path) {
        diagnostics::write(fmt::format("single instance: {}", path.error()));
        return guard;
    }
    guard->path_ = *path;
    auto lock_path = lock_path_for(guard->path_);
    // A lock taken with flock belongs to the open file, so O_CLOEXEC keeps started programs from
    // sharing it. The lock file is left in place on release; deleting it could let two launches
    // lock different files of the same name.
    guard->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (guard->lock_fd_ < 0) {
        diagnostics::write(fmt::format("single instance: could not open {}: {}", lock_path.string(), std::strerror(errno)));
        return guard;
    }

    int fd = -1;
    {
        SocketLock lock(guard->lock_fd_);
        if (!lock.held()) return guard;
        // A running instance makes its socket and removes it only under this lock, so while it is held a
        // socket that refuses the connection was left by an instance that no longer runs.
        auto reached = connect_to(guard->path_);
        if (reached.fd >= 0) {
            fd = reached.fd;
        } else if (reached.reach == Reach::Failed) {
            return guard;
        } else {
            remove_stale(guard->path_);
            guard->role_ = listen_on(guard->path_, guard->listen_fd_, guard->wake_pipe_) ? Role::Primary : Role::Unguarded;
            return guard;
        }
    }
    // The hand-over itself runs without the lock: a running instance that is slow to answer holds up only
    // this launch.
    if (hand_over(fd, guard->path_, launch)) guard->role_ = Role::HandedOver;
    return guard;
}

void SingleInstance::start_listening(std::function<void(Launch)> on_launch) {
    if (role_ != Role::Primary || listener_.joinable() || removed_) return;
    // Stored before the thread starts, because listen_loop reads it without a lock.
    on_launch_ = std::move(on_launch);
    listener_ = std::thread([this] { listen_loop(); });
}

void SingleInstance::listen_loop() {
    for (;;) {
        pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listening socket, so a stop request wins over clients still
        // waiting.
        if (entries[1].revents != 0) return;
        if ((entries[0].revents & POLLIN) == 0) continue;
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::optional<Launch> launch;
        if (same_user(client)) {
            unsigned char header[4];
            if (read_all(client, reinterpret_cast<char*>(header), 4)) {
                std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                       (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
                // A length over the limit allocates nothing, and the test below then skips the
                // body.
                std::string body(length <= kMaxMessage ? length : 0, '\0');
                if (length <= kMaxMessage && read_all(client, body.data(), body.size())) {
                    // Read as strictly as any text from outside: one value and nothing after it, a raw NUL
                    // included, which the library's own reader would take for the end of the message.
                    auto message = tandrel::json::parse_strict(body);
                    if (!message) {
                        diagnostics::write("single instance: unreadable launch: {}", message.error().message);
                    } else {
                        try {
                            // A missing key or a value of the wrong type throws, and `launch`
                            // stays empty. No receipt is sent then, so the sender's hand-over
                            // fails.
                            launch = Launch{message->at("args").get<std::vector<std::string>>(),
                                            message->at("cwd").get<std::string>()};
                        } catch (const std::exception& e) {
                            diagnostics::write(fmt::format("single instance: unreadable launch: {}", e.what()));
                        }
                    }
                }
            }
            if (launch) {
                // The receipt confirms that the launch was read, not that it was handled. It goes
                // out before the callback, so the sender does not wait for that.
                char ack = 1;
                write_all(client, &ack, 1);
            }
        } else {
            diagnostics::write("single instance: refused a launch from another user");
        }
        ::close(client);
        // Runs on the listener thread: the next launch is not accepted until the callback returns.
        if (launch && on_launch_) {
            try {
                on_launch_(std::move(*launch));
            } catch (const std::exception& e) {
                diagnostics::write(fmt::format("single instance: the launch callback failed: {}", e.what()));
            } catch (...) {
            }
        }
    }
}

void SingleInstance::remove_socket() {
    // The exchange makes a second call do nothing, such as the destructor's after an explicit
    // removal.
    if (role_ != Role::Primary || removed_.exchange(true)) return;
    if (wake_pipe_[1] >= 0) {
        char wake = 1;
        [[maybe_unused]] auto ignored = ::write(wake_pipe_[1], &wake, 1);
    }
    if (listener_.joinable()) {
        if (listener_.get_id() == std::this_thread::get_id()) {
            listener_.detach();
        } else {
            listener_.join();
        }
    }
    // Closing and unlinking under one lock means that a new launch finds either a listening socket
    // or no file, and that a socket made by a later instance is not removed here.
    SocketLock lock(lock_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
}

SingleInstance::~SingleInstance() {
    // Must come first: the listener polls the wake pipe, and the removal needs the lock descriptor
    // closed below.
    remove_socket();
    for (int& fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tandrel::shell
