#pragma once

// The recording file as the WebM writer's byte sink. Every successful write(2) publishes the bytes written
// so far, so the uploader sees the file grow block by block; the end publishes the total with the stop
// time. After a failed write the file refuses further writes: what follows a torn block would make the
// rest of the file unreadable for every reader.

#include "common/result.hpp"
#include "records/file_progress.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"
#include "webm/ebml.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace tandrel::recorder::pipeline {

using records::FileProgress;

class ProgressFile {
public:
    // The system call that writes; tests put short and interrupted writes in its place.
    using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

    // Creates (or truncates) the file for writing only; a new file is the user's alone (0600).
    static Result<ProgressFile> create(const std::filesystem::path& path, runtime::WatchSender<records::FileProgress> progress,
                                       WriteCall write_call = nullptr);
    // Over a descriptor the file now owns.
    ProgressFile(int fd, runtime::WatchSender<records::FileProgress> progress, WriteCall write_call = nullptr);

    ProgressFile(ProgressFile&&) noexcept = default;
    ProgressFile& operator=(ProgressFile&&) noexcept = default;

    Result<void> write_all(webm::ebml::ByteView bytes);

    std::uint64_t bytes_written() const noexcept;
    // A write failed: nothing more is written.
    bool broken() const noexcept;

    // Publishes the final progress (total, stop time, finished), closes the file and lets the progress
    // channel go.
    void finish(runtime::UtcTime stopped_at);

    // A second handle on the same file. The encoder thread keeps one beside the writer so that it can
    // still finish the file when the writer must not write any more.
    ProgressFile share() const { return ProgressFile(state_); }

private:
    struct State;
    explicit ProgressFile(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace tandrel::recorder::pipeline
