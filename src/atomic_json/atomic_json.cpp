#include "atomic_json/atomic_json.hpp"

#include "common/flush.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tandrel::atomic_json {
namespace {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
}

// Creates the file owner-only, or opens an existing one for truncation with its mode left alone.
int open_for_writing(const std::filesystem::path& path, bool& created) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    if (errno != EEXIST) return fd;
    created = false;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target) {
    std::filesystem::path::string_type text = target.native();
    text += '.';
    text += Uuid::random_v4().to_string();
    text += ".tmp";
    return std::filesystem::path{std::move(text)};
}

std::optional<std::filesystem::path> temporary_target(const std::filesystem::path& candidate) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t uuid_length = 36;
    const std::string name = candidate.filename().string();
    // At least one character of the target's name, the dot, the UUID and the suffix.
    if (name.size() < 1 + 1 + uuid_length + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    const std::size_t uuid_at = name.size() - suffix.size() - uuid_length;
    const std::string_view uuid = std::string_view(name).substr(uuid_at, uuid_length);
    if (name[uuid_at - 1] != '.') return std::nullopt;
    auto parsed = Uuid::parse_hyphenated(uuid);
    if (!parsed || parsed->to_string() != uuid) return std::nullopt;   // the writer's lower-case form only
    return candidate.parent_path() / name.substr(0, uuid_at - 1);
}

Result<void> write_synced(const std::filesystem::path& path, std::string_view bytes) {
    bool created = false;
    const int fd = open_for_writing(path, created);
    if (fd < 0) return os_error(errno);

    Result<void> written = ok();
    // The creation mode passes through the umask; the bits are set outright so that no umask can widen
    // (or narrow) them.
    if (created && ::fchmod(fd, 0600) != 0) written = os_error(errno);
    if (written) written = write_all(fd, bytes);
    if (written && flush_to_storage(fd) != 0) written = os_error(errno);
    // A failing close can be the first report of a lost write; it is not retried, as the descriptor is
    // gone either way.
    if (::close(fd) != 0 && written && errno != EINTR) written = os_error(errno);
    return written;
}

void sync_parent(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.parent_path();
    if (folder.empty()) return;
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    (void)flush_to_storage(fd);
    ::close(fd);
}

Result<void> write_json_atomic(const std::filesystem::path& target, const json::Json& value) {
    auto text = json::pretty_text(value);
    if (!text) return std::move(text).error();
    return write_text_atomic(target, *text);
}

Result<void> write_text_atomic(const std::filesystem::path& target, std::string_view text) {
    const std::filesystem::path temporary = temporary_path(target);
    if (auto written = write_synced(temporary, text); !written) {
        remove_quietly(temporary);
        return std::move(written).error().context("could not write {}", temporary.string());
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const Error cause = os_error(errno);
        remove_quietly(temporary);
        return cause.context("could not replace {}", target.string());
    }
    sync_parent(target);
    return ok();
}

}  // namespace tandrel::atomic_json
