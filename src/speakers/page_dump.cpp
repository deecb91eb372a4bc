/*
 * Draws the accessibility trees of a browser's windows as indented text and appends that text to a
 * file. `dump_lines` walks the windows and formats each element with `dump_line`;
 * `DumpFile::append` puts a time header before the lines and writes them out. Both halves take a
 * byte limit: the walk uses it to stop gathering, the file to refuse an entry that would not fit.
 * Failures to write end in a diagnostic and never reach the caller.
 */
#include "speakers/page_dump.hpp"

#include "common/unicode.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tandrel::speakers::platform {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view with) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += with;
        out += parts[i];
    }
    return out;
}

std::string os_error(int code) { return std::strerror(code); }

// Closes the descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::filesystem::path> dump_path_from_environment() {
    const char* value = std::getenv(kDumpVariable);
    if (value == nullptr || *value == '\0' || !unicode::is_valid_utf8(value)) return std::nullopt;
    return std::filesystem::path(value);
}

std::string dump_line(std::size_t depth, const std::optional<std::string>& role,
                      const std::vector<std::string>& classes, const std::vector<std::string>& texts) {
    // Depth 1, role "AXButton", classes "a" and "b" and the text "Mute" give `  AXButton [a.b]
    // Mute`. The brackets stay even without a role or classes, so the fields keep their places.
    std::string line(depth * 2, ' ');
    line += role.value_or("");
    line += " [";
    line += join(classes, ".");
    line += "] ";
    line += join(texts, " | ");
    return line;
}

std::vector<std::string> dump_lines(const std::vector<Element>& windows, std::uint64_t max_bytes,
                                    const ReadLimit& limit) {
    std::vector<std::string> lines;
    std::uint64_t bytes = 0;
    for (const auto& window : windows) {
        // An explicit stack replaces recursion, so a very deep or cyclic tree cannot exhaust the
        // thread's call stack.
        std::vector<std::pair<Element, std::size_t>> stack{{window, 0}};
        while (!stack.empty()) {
            if (limit.reached()) return lines;
            // `lines` and `bytes` run on across the windows, so both limits hold for the whole
            // dump, not for each window. The closing note comes on top of the limit.
            if (lines.size() >= kDumpMaxLines) {
                lines.push_back("stopped at " + std::to_string(kDumpMaxLines) + " nodes");
                return lines;
            }
            auto [element, depth] = std::move(stack.back());
            stack.pop_back();
            std::vector<std::string> texts;
            for (const char* name : {"AXValue", "AXTitle", "AXDescription"}) {
                if (auto text = element.string(name); text && !text->empty()) texts.push_back(std::move(*text));
            }
            lines.push_back(dump_line(depth, element.string("AXRole"), element.classes(), texts));
            // The extra byte is the line feed that `append` puts after each line.
            bytes += lines.back().size() + 1;
            // The line that crossed the limit stays in the result, so a file with the same limit
            // refuses the entry instead of taking a shortened tree.
            if (bytes > max_bytes) return lines;
            auto children = element.children();
            // Pushed last to first, so the first child is popped next and its whole subtree is
            // written before its siblings.
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(std::move(*it), depth + 1);
        }
    }
    return lines;
}

DumpFile::DumpFile(std::filesystem::path path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

void DumpFile::append(std::int64_t wall_ms, const std::vector<std::string>& lines) {
    // Once set, the flag holds for this object's lifetime: later calls neither open the file nor
    // repeat the diagnostic.
    if (full_) return;
    std::string text = "=== " + std::to_string(wall_ms) + "\n";
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }

    // Not through a link, not blocking on a pipe with no reader, private when new.
    Descriptor file{::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (file.fd < 0) {
        diagnostics::write("speakers: could not write the page dump: {}", os_error(errno));
        return;
    }
    // Asks about the open descriptor, not the path, so the checks below hold for the very file
    // that is written even if the path is renamed meanwhile.
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        diagnostics::write("speakers: could not write the page dump: {}", os_error(errno));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        diagnostics::write("speakers: could not write the page dump: {} is not a regular file", path_.string());
        return;
    }
    // An entry is refused whole before its first byte is written. With a limit of 100 and 90 bytes
    // in the file, 10 more still fit and 11 do not.
    if (static_cast<std::uint64_t>(info.st_size) + text.size() > max_bytes_) {
        full_ = true;
        diagnostics::write("speakers: the page dump has reached {} bytes, no more is written", max_bytes_);
        return;
    }
    // One call may take only part of the text, so the loop goes on from what was accepted. An
    // interrupted call is repeated; a result of zero is reported as EIO, as it sets no error and
    // could otherwise repeat forever.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            diagnostics::write("speakers: could not write the page dump: {}", os_error(n < 0 ? errno : EIO));
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace tandrel::speakers::platform
