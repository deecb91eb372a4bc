#include "updater/extract.hpp"

#include "common/os_error.hpp"
#include "updater/swap.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tandrel::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view LINK_OUT = "the archive holds a link that points outside the bundle";

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string joined(const std::vector<std::string>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

// The components of `path`, "." and empty parts dropped and ".." kept.
std::vector<std::string> path_parts(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// The components of a relative archive path, or none when it is absolute, empty or has a ".." part.
std::optional<std::vector<std::string>> components(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    auto parts = path_parts(path);
    if (parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end()) return std::nullopt;
    return parts;
}

// Whether a link placed at `at` (components inside the bundle, the link's own name last) with this target
// stays inside the bundle unpacked at `root`. The target is followed part by part through the tree as it is
// on disk, so a link it passes through counts with its own target: "a" -> ".." and "b" -> "a/.." are each
// inside on their own, but "b" leads to the bundle's parent.
bool link_stays_inside(const fs::path& root, const std::vector<std::string>& at, std::string_view target) {
    // As many links as the system itself follows on one path before it gives up.
    constexpr int MOST_LINKS = 40;
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> where(at.begin(), at.end() - 1);
    auto rest = path_parts(target);
    std::reverse(rest.begin(), rest.end());  // the next part last
    int followed = 0;
    while (!rest.empty()) {
        auto part = std::move(rest.back());
        rest.pop_back();
        if (part == "..") {
            if (where.empty()) return false;
            where.pop_back();
            continue;
        }
        where.push_back(std::move(part));
        auto path = root / joined(where, 0);
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) continue;  // a folder, a file or nothing yet
        if (++followed > MOST_LINKS) return false;
        auto next = fs::read_symlink(path, error);
        if (error || next.empty() || next.is_absolute()) return false;
        where.pop_back();
        auto spliced = path_parts(next.string());
        rest.insert(rest.end(), spliced.rbegin(), spliced.rend());
    }
    return true;
}

std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}", device());
}

Result<void> unpack(std::string_view bytes, const fs::path& target) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return fail("could not start reading the archive");
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    archive_read_support_filter_all(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail("the archive cannot be read: {}", archive_error_string(in.get()));
    }
    std::optional<std::string> top;
    std::set<std::string> seen;
    std::vector<std::pair<std::vector<std::string>, std::string>> links;  // where each link is, and its target
    std::size_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return fail("the archive cannot be read: {}", archive_error_string(in.get()));
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        auto parts = components(name);
        if (!parts) return fail("the archive holds a path that leaves the bundle");
        if (!top) {
            if (!(*parts)[0].ends_with(".app") || (*parts)[0].size() == 4) {
                return fail("the archive's top-level folder is not an application bundle");
            }
            top = (*parts)[0];
        } else if ((*parts)[0] != *top) {
            return fail("the archive holds more than one top-level entry");
        }
        const bool is_hard_link = archive_entry_hardlink(entry) != nullptr;
        const auto type = is_hard_link ? AE_IFREG : archive_entry_filetype(entry);
        const bool is_top = parts->size() == 1;
        if (is_top) {
            if (type != AE_IFDIR) return fail("the archive's top-level entry is not a folder");
            continue;  // the new bundle's folder is the target itself
        }
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return fail("the archive holds a device file, FIFO or socket");
        }
        std::vector<std::string> inside(parts->begin() + 1, parts->end());
        if (!seen.insert(joined(*parts, 1)).second) return fail("the archive holds the same path twice");
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto link_parts = components(hard);
            if (!link_parts || link_parts->size() < 2 || (*link_parts)[0] != *top) {
                return fail("the archive holds a hard link to a path outside the bundle");
            }
            const auto source = target / joined(*link_parts, 1);
            // A hard link to a link is a second link with the same target at another place, where that
            // target can lead out of the bundle: it is checked, and checked again at the end, as a link.
            std::error_code error;
            if (fs::is_symlink(fs::symlink_status(source, error))) {
                auto repeated = fs::read_symlink(source, error);
                if (error || !link_stays_inside(target, inside, repeated.string())) return fail("{}", LINK_OUT);
                links.emplace_back(inside, repeated.string());
            }
            archive_entry_set_hardlink(entry, source.c_str());
        }
        if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (!link || !link_stays_inside(target, inside, link)) return fail("{}", LINK_OUT);
            links.emplace_back(std::move(inside), link);
        }
        archive_entry_set_pathname(entry, (target / joined(*parts, 1)).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            return fail("could not unpack {}: {}", joined(*parts, 1), archive_error_string(out.get()));
        }
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int read = archive_read_data_block(in.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) return fail("the archive cannot be read: {}", archive_error_string(in.get()));
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                    return fail("could not unpack {}: {}", joined(*parts, 1), archive_error_string(out.get()));
                }
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return fail("could not unpack {}: {}", joined(*parts, 1), archive_error_string(out.get()));
        }
        ++entries;
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return fail("could not finish unpacking: {}", archive_error_string(out.get()));
    }
    if (!top || entries == 0) return fail("the archive holds no application bundle");
    // A link unpacked later can change where an earlier one leads ("b" -> "a/.." before "a" -> ".."): every
    // link is followed again through the whole tree.
    for (const auto& [at, link] : links) {
        if (!link_stays_inside(target, at, link)) return fail("{}", LINK_OUT);
    }
    return ok();
}

}  // namespace

Result<void> extract_bundle(std::string_view archive_bytes, const fs::path& target) {
    if (::mkdir(target.c_str(), 0755) != 0) return fail("could not create {}: {}", target.string(), os_error(errno));
    // Entries are written under the real path: the writer refuses to pass through any link on the way.
    std::error_code error;
    auto real = fs::canonical(target, error);
    auto done = error ? Result<void>{fail("could not resolve {}: {}", target.string(), error.message())} : unpack(archive_bytes, real);
    if (!done) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
    }
    return done;
}

Result<void> replace_bundle(std::string_view archive_bytes, const fs::path& bundle, const BundleCheck& check) {
    const auto staging = bundle.parent_path() / fmt::format(".{}.new-{}", bundle.filename().string(), random_suffix());
    auto unpacked = extract_bundle(archive_bytes, staging);
    if (!unpacked) return unpacked;
    if (check) {
        auto accepted = check(staging);
        if (!accepted) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            return accepted;
        }
    }
    return swap_in(staging, bundle);
}

}  // namespace tandrel::updater
