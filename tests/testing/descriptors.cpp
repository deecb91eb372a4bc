/*
 * Records which descriptors a process holds and gets that list across to the test that started it.
 * The list is read from /proc, written to a file that takes its final name only when complete, and
 * polled for by the test. DescriptorCheck ties this together for one scope: it holds a listener
 * that children can inherit and points the environment variable at a file in its own temporary
 * folder, so the program has to be started while the object lives.
 */
#include "testing/descriptors.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tandrel::testing {

std::vector<int> open_descriptors() {
    std::vector<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return found;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Drops "." and "..", which do not parse as numbers, and the descriptor opendir itself
        // opened.
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        found.push_back(static_cast<int>(fd));
    }
    ::closedir(folder);
    std::sort(found.begin(), found.end());
    return found;
}

bool write_descriptors(const std::filesystem::path& path, const std::vector<int>& descriptors) {
    auto partial = path;
    partial += ".partial";
    {
        // The inner scope closes the stream before the rename; the flush brings write errors to
        // light while they can still be reported.
        std::ofstream out(partial, std::ios::trunc);
        for (std::size_t i = 0; i < descriptors.size(); ++i) out << (i == 0 ? "" : " ") << descriptors[i];
        out << "\n";
        if (!out.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    return !error;
}

std::optional<std::vector<int>> wait_for_descriptors(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The file is looked for before the clock, so a file already there is found even with a limit
    // of 0.
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(path);
    std::vector<int> descriptors;
    // A blank line yields an empty list, which is distinct from the nullopt of a timeout.
    for (int fd = 0; in >> fd;) descriptors.push_back(fd);
    return descriptors;
}

InheritableListener::InheritableListener() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("could not open a socket");
    if (fd < 3) {
        // A standard descriptor this process had closed: move past them, still without close-on-exec.
        const int moved = ::fcntl(fd, F_DUPFD, 3);
        ::close(fd);
        fd = moved;
        if (fd < 0) throw std::runtime_error("could not move the socket");
    }
    fd_ = fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, so parallel tests do not collide.
    address.sin_port = 0;
    // The destructor does not run when a constructor throws, so the socket is closed here by hand.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
        ::close(fd_);
        throw std::runtime_error("could not listen on the loopback");
    }
}

InheritableListener::~InheritableListener() {
    if (fd_ >= 0) ::close(fd_);
}

DescriptorCheck::DescriptorCheck() : report_(folder_ / "descriptors") {
    // Kept as an optional so that a variable set to an empty string is told apart from one that
    // was not set.
    if (const char* old = std::getenv(kDescriptorReportVariable)) old_value_ = old;
    ::setenv(kDescriptorReportVariable, report_.c_str(), 1);
}

// Runs before the members are destroyed, so the variable stops naming the report before its folder
// is deleted.
DescriptorCheck::~DescriptorCheck() {
    if (old_value_) {
        ::setenv(kDescriptorReportVariable, old_value_->c_str(), 1);
    } else {
        ::unsetenv(kDescriptorReportVariable);
    }
}

}  // namespace tandrel::testing
