#pragma once

// The page dump for diagnosis: a text picture of a browser's accessibility trees, appended to the file
// named by TANDREL_DESKTOP_SPEAKERS_DUMP on every full read of the page.
//
// The file is the user's to name but the program's to write: it is created private (0600), never through
// a symbolic link, only ever appended to when it is a regular file, and it stops growing at a size limit.

#include "speakers/element.hpp"
#include "speakers/read_limit.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::speakers::platform {

inline constexpr const char* kDumpVariable = "TANDREL_DESKTOP_SPEAKERS_DUMP";
// A dump walk ends after this many lines, with a line that says so.
inline constexpr std::size_t kDumpMaxLines = 40'000;
// The file is not written past this size.
inline constexpr std::uint64_t kDumpMaxBytes = 64ull << 20;

// The dump path from the environment: set, valid UTF-8 and not empty.
std::optional<std::filesystem::path> dump_path_from_environment();

// One element: two blanks per depth level, the role, " [", the classes joined with ".", "] ", and the
// non-empty value, title and description joined with " | ".
std::string dump_line(std::size_t depth, const std::optional<std::string>& role,
                      const std::vector<std::string>& classes, const std::vector<std::string>& texts);

// Every window's tree in document order, each element with its depth (a window has depth 0). The walk
// also ends once the lines hold more than `max_bytes`: a cycle makes ever deeper, ever longer lines,
// which the file would refuse anyway, and at the reading's limit.
std::vector<std::string> dump_lines(const std::vector<Element>& windows, std::uint64_t max_bytes = kDumpMaxBytes,
                                    const ReadLimit& limit = {});

class DumpFile {
public:
    explicit DumpFile(std::filesystem::path path, std::uint64_t max_bytes = kDumpMaxBytes);

    // Appends "=== {wall ms}", the lines and a final line feed in one write. Failures are diagnostics
    // ("speakers: could not write the page dump: {}"); at the size limit one line says so and no more is written.
    void append(std::int64_t wall_ms, const std::vector<std::string>& lines);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    bool full_ = false;
};

}  // namespace tandrel::speakers::platform
