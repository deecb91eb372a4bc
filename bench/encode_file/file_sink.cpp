/*
 * Owns one file descriptor from creation to destruction, hands it on by move so that a single
 * object closes it, and adds up the bytes the system accepted.
 */
#include "file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tandrel::bench {

Result<FileSink> FileSink::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("could not create {}: {}", path.string(), std::strerror(errno));
    return FileSink(fd);
}

// The moved-from sink is left with -1, which its destructor skips, so the descriptor is not closed
// twice.
FileSink::FileSink(FileSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), written_(other.written_) {}

FileSink& FileSink::operator=(FileSink&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        written_ = other.written_;
    }
    return *this;
}

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSink::write_all(webm::ebml::ByteView bytes) {
    std::size_t done = 0;
    // One write may take only part: of 1,000 bytes with 600 taken, the next pass offers the
    // remaining 400.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("could not write: {}", std::strerror(errno));
        }
        // Ends the loop, which would otherwise spin without progress.
        if (n == 0) return fail("could not write: the file took no bytes");
        done += static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return ok();
}

}  // namespace tandrel::bench
