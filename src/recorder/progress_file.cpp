/*
 * Writes the recording file and publishes its growth over a watch channel. All handles made by
 * share() point to one State, so the byte count, the broken flag and the closing of the file hold
 * for each of them. Writes come first and finish last: it sends the final progress, closes the
 * descriptor and drops the sender, after which write_all refuses.
 */
#include "recorder/progress_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tandrel::recorder::pipeline {

struct ProgressFile::State {
    // An empty call falls back to write(2). State owns the descriptor from here; its destructor
    // closes it but publishes no final progress, which only finish does.
    State(int descriptor, runtime::WatchSender<records::FileProgress> sender, WriteCall call)
        : fd(descriptor), progress(std::move(sender)), write_call(call ? std::move(call) : WriteCall(&::write)) {}
    ~State() { close(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int fd;
    std::optional<runtime::WatchSender<records::FileProgress>> progress;
    WriteCall write_call;
    // Counts the bytes the system accepted, including those of a block that failed partway.
    // Neither this nor the flag below is guarded by a lock, so handles must not use the state at
    // the same time.
    std::uint64_t bytes = 0;
    bool broken = false;
};

Result<ProgressFile> ProgressFile::create(const std::filesystem::path& path,
                                          runtime::WatchSender<records::FileProgress> progress, WriteCall write_call) {
    // A recording is personal data: the user's alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        return fail("create the recording file: {}: {}", path.string(), std::strerror(error));
    }
    return ProgressFile(fd, std::move(progress), std::move(write_call));
}

ProgressFile::ProgressFile(int fd, runtime::WatchSender<records::FileProgress> progress, WriteCall write_call)
    : state_(std::make_shared<State>(fd, std::move(progress), std::move(write_call))) {}

std::uint64_t ProgressFile::bytes_written() const noexcept { return state_->bytes; }
bool ProgressFile::broken() const noexcept { return state_->broken; }

Result<void> ProgressFile::write_all(webm::ebml::ByteView bytes) {
    State& s = *state_;
    if (s.broken || s.fd < 0) return fail("the recording file takes no more writes after a failed one");
    while (!bytes.empty()) {
        // A short write is normal: if 4 of 10 bytes are taken, 4 more are published and the loop
        // goes on with the remaining 6.
        const ssize_t written = s.write_call(s.fd, bytes.data(), bytes.size());
        if (written < 0) {
            const int error = errno;
            // An interrupted call wrote nothing, so it is repeated and does not mark the file
            // broken.
            if (error == EINTR) continue;
            s.broken = true;
            return fail("could not write the recording file: {}", std::strerror(error));
        }
        // Counted as a failure, since repeating a write that makes no progress could loop forever.
        if (written == 0) {
            s.broken = true;
            return fail("could not write the recording file: write zero");
        }
        const auto n = static_cast<std::size_t>(written);
        s.bytes += n;
        bytes = bytes.subspan(n);
        if (s.progress) s.progress->send(records::FileProgress{.bytes = s.bytes, .stopped_at = std::nullopt, .finished = false});
    }
    return ok();
}

void ProgressFile::finish(runtime::UtcTime stopped_at) {
    State& s = *state_;
    // Works on a broken file too and reports the bytes that did get written. With the sender gone
    // afterwards, a second finish publishes nothing.
    if (s.progress) s.progress->send(records::FileProgress{.bytes = s.bytes, .stopped_at = stopped_at, .finished = true});
    s.close();
    s.progress.reset();
}

}  // namespace tandrel::recorder::pipeline
