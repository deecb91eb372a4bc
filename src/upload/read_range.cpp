/*
 * Reads an exact byte range of a regular file into a string, or says why it could not. The
 * coroutine hands the blocking read to the pool, and read_of then folds a failure of the task
 * itself into the same error type. The file type is checked on the open descriptor, so the file
 * checked is the file read.
 */
#include "upload/read_range.hpp"

#include "common/os_error.hpp"
#include "runtime/runtime.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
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

ReadError io(Error error) { return ReadError{ReadError::Kind::Io, std::move(error.message)}; }

}  // namespace

ReadError not_a_regular_file(const std::filesystem::path& path) {
    return ReadError{ReadError::Kind::NotRegularFile, fmt::format("{} is not a regular file", path.string())};
}

ReadResult read_range_now(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    // Subtracting from the maximum keeps the test itself from wrapping. Were the maximum 100,
    // offset 90 would pass with length 10 and fail with 11.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
        return io(Error{fmt::format("{} cannot hold bytes {} to {}", path.string(), offset, offset + length)});
    }
    // A link in the recording's place would have us upload whatever it points at, and opening a pipe would
    // wait for a writer: neither is opened as the recording.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        // O_NOFOLLOW reports a link as the last path component this way.
        if (errno == ELOOP) return not_a_regular_file(path);
        return io(os_error(errno).context("could not open {}", path.string()));
    }
    struct stat facts {};
    if (::fstat(file.fd, &facts) != 0) return io(os_error(errno).context("could not read {}", path.string()));
    if (!S_ISREG(facts.st_mode)) return not_a_regular_file(path);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::uint64_t done = 0;
    // pread may return less than asked: for offset 100 and length 50, a first read of 30 leaves 20
    // to read at 130. Length 0 skips the loop.
    while (done < length) {
        const ssize_t got = ::pread(file.fd, bytes.data() + done, static_cast<std::size_t>(length - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return io(os_error(errno).context("could not read {}", path.string()));
        }
        // Without this return, a file that is too short would keep the loop running for ever.
        if (got == 0) return io(Error{fmt::format("{} ends before byte {}", path.string(), offset + length)});
        done += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

boost::asio::awaitable<ReadResult> read_range(std::filesystem::path path, std::uint64_t offset,
                                              std::uint64_t length) {
    auto job = [path = std::move(path), offset, length] { return read_range_now(path, offset, length); };
    co_return read_of(co_await runtime::spawn_blocking(std::move(job)));
}

ReadResult read_of(Result<ReadResult> ran) {
    if (!ran) return io(std::move(ran).error());
    // The read's own error keeps its kind here.
    return std::move(*ran);
}

}  // namespace tandrel::upload::uploader
