#pragma once

// Reading one range of a recording file for a part or a tail, on the blocking pool so that no worker of
// the runtime waits for the disk.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tandrel::upload::uploader {

// Exactly `length` bytes from `offset`; a file that ends earlier is an error, as is a blocking job that
// failed ("could not open {path}: {cause}", "{path} ends before byte {n}").
boost::asio::awaitable<Result<std::string>> read_range(std::filesystem::path path, std::uint64_t offset,
                                                       std::uint64_t length);

// The same, on the calling thread.
Result<std::string> read_range_now(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);

}  // namespace tandrel::upload::uploader
