#pragma once

// Reading one range of a recording file for a part or a tail, on the blocking pool so that no worker of
// the runtime waits for the disk.
//
// Only the regular file the recording engine wrote is read: the name is never followed through a link, and
// a folder, pipe or device in its place is refused without waiting on it.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tandrel::upload::uploader {

// Why a range could not be read. NotRegularFile does not go away by reading again; Io may.
struct ReadError {
    enum class Kind { Io, NotRegularFile };
    Kind kind = Kind::Io;
    std::string message;  // "could not open {path}: {cause}", "{path} is not a regular file", ...
};

using ReadResult = Result<std::string, ReadError>;

// NotRegularFile: "{path} is not a regular file".
ReadError not_a_regular_file(const std::filesystem::path& path);

// Exactly `length` bytes from `offset`; a file that ends earlier is an error, as is a blocking job that
// failed ("could not open {path}: {cause}", "{path} ends before byte {n}").
boost::asio::awaitable<ReadResult> read_range(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);

// The same, on the calling thread.
ReadResult read_range_now(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);

// The read that a task ran, as that task ended: a task that failed itself (aborted, or it threw) is an Io
// error with the task's text.
ReadResult read_of(Result<ReadResult> ran);

}  // namespace tandrel::upload::uploader
