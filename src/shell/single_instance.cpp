#include "shell/single_instance.hpp"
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tandrel::shell {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

// A folder of ours that nobody else can enter: owned by us, not a link, no access for group or others.
bool private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

Result<std::filesystem::path> fallback_folder(const std::string& identifier) {
    std::error_code ignored;
    auto base = std::filesystem::temp_directory_path(ignored);
    if (base.empty()) base = "/tmp";
    auto folder = base / fmt::format("{}-{}", identifier, ::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("could not create {}: {}", folder.string(), std::strerror(errno));
    }
    if (!private_folder(folder)) return fail("{} is not a private folder of this user", folder.string());
    return folder;
}

bool same_user(int fd) {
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
    return ready > 0 && (entry.revents & events) != 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        if (!wait_for(fd, POLLOUT)) return false;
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
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

enum class Reach { HandedOver, NobodyListens, Failed };

Reach hand_over(const std::filesystem::path& path, const Launch& launch) {
    sockaddr_un address;
    if (!fill_address(path, address)) return Reach::Failed;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Reach::Failed;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        return error == ENOENT || error == ECONNREFUSED ? Reach::NobodyListens : Reach::Failed;
    }
    if (!same_user(fd)) {
        diagnostics::write(fmt::format("single instance: {} belongs to another user", path.string()));
        ::close(fd);
        return Reach::Failed;
    }
    std::string body = nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::uint32_t length = static_cast<std::uint32_t>(body.size());
    char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    char ack = 0;
    bool done = body.size() <= kMaxMessage && write_all(fd, header, 4) && write_all(fd, body.data(), body.size()) &&
                read_all(fd, &ack, 1) && ack == 1;
    ::close(fd);
    return done ? Reach::HandedOver : Reach::Failed;
}

// Removes a socket file left by an instance that ended without cleaning up, but nothing else.
void remove_stale(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid()) {
        ::unlink(path.c_str());
    }
}

}  // namespace

Result<std::filesystem::path> single_instance_socket_path(const std::string& identifier,
                                                          const std::optional<std::filesystem::path>& runtime_dir) {
    std::optional<std::filesystem::path> folder = runtime_dir;
    if (!folder) {
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        if (xdg != nullptr && xdg[0] == '/') folder = xdg;
    }
    if (!folder || !private_folder(*folder)) {
        auto fallback = fallback_folder(identifier);
        if (!fallback) return fallback.error();
        folder = *fallback;
    }
    auto path = *folder / (identifier + ".sock");
    sockaddr_un probe;
    if (!fill_address(path, probe)) return fail("the socket path {} is too long", path.string());
    return path;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const Launch& launch,
                                                        const std::optional<std::filesystem::path>& runtime_dir) {
    std::unique_ptr<SingleInstance> guard(new SingleInstance());
    auto path = single_instance_socket_path(identifier, runtime_dir);
    if (!path) {
        diagnostics::write(fmt::format("single instance: {}", path.error()));
        return guard;
    }
    guard->path_ = *path;

    // Two launches at the same moment can both find nobody; the one that loses the bind tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (hand_over(guard->path_, launch)) {
            case Reach::HandedOver:
                guard->role_ = Role::HandedOver;
                return guard;
            case Reach::Failed:
                return guard;
            case Reach::NobodyListens:
                break;
        }
        remove_stale(guard->path_);
        sockaddr_un address;
        fill_address(guard->path_, address);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return guard;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            int error = errno;
            ::close(fd);
            if (error == EADDRINUSE) continue;
            diagnostics::write(fmt::format("single instance: could not listen on {}: {}", guard->path_.string(),
                                   std::strerror(error)));
            return guard;
        }
        ::chmod(guard->path_.c_str(), 0600);
        if (::listen(fd, 16) != 0 || ::pipe2(guard->wake_pipe_, O_CLOEXEC) != 0) {
            ::close(fd);
            ::unlink(guard->path_.c_str());
            return guard;
        }
        guard->listen_fd_ = fd;
        guard->role_ = Role::Primary;
        return guard;
    }
    return guard;
}

void SingleInstance::start_listening(std::function<void(Launch)> on_launch) {
    if (role_ != Role::Primary || listener_.joinable() || removed_) return;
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
                std::string body(length <= kMaxMessage ? length : 0, '\0');
                if (length <= kMaxMessage && read_all(client, body.data(), body.size())) {
                    try {
                        auto message = nlohmann::json::parse(body);
                        launch = Launch{message.at("args").get<std::vector<std::string>>(),
                                        message.at("cwd").get<std::string>()};
                    } catch (const std::exception& e) {
                        diagnostics::write(fmt::format("single instance: unreadable launch: {}", e.what()));
                    }
                }
            }
            if (launch) {
                char ack = 1;
                write_all(client, &ack, 1);
            }
        } else {
            diagnostics::write("single instance: refused a launch from another user");
        }
        ::close(client);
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
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
}

SingleInstance::~SingleInstance() {
    remove_socket();
    for (int& fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace tandrel::shell
