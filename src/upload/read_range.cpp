#include "upload/read_range.hpp"

#include "common/os_error.hpp"
#include "runtime/runtime.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace tandrel::upload::uploader {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> read_range_now(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
        return fail("{} cannot hold bytes {} to {}", path.string(), offset, offset + length);
    }
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return os_error(errno).context("could not open {}", path.string());
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(file.fd, bytes.data() + done, static_cast<std::size_t>(length - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error(errno).context("could not read {}", path.string());
        }
        if (got == 0) return fail("{} ends before byte {}", path.string(), offset + length);
        done += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

boost::asio::awaitable<Result<std::string>> read_range(std::filesystem::path path, std::uint64_t offset,
                                                       std::uint64_t length) {
    auto job = [path = std::move(path), offset, length] { return read_range_now(path, offset, length); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace tandrel::upload::uploader
