#pragma once

// The tool's byte sink: a plain file written strictly forwards, counting what reached it.

#include "common/result.hpp"
#include "webm/ebml.hpp"

#include <cstdint>
#include <filesystem>

namespace tandrel::bench {

class FileSink {
public:
    static Result<FileSink> create(const std::filesystem::path& path);

    FileSink(FileSink&& other) noexcept;
    FileSink& operator=(FileSink&& other) noexcept;
    FileSink(const FileSink&) = delete;
    ~FileSink();

    Result<void> write_all(webm::ebml::ByteView bytes);
    std::uint64_t bytes_written() const { return written_; }

private:
    explicit FileSink(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

}  // namespace tandrel::bench
