#include "updater/swap.hpp"

#include "common/flush.hpp"
#include "common/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace tandrel::updater {
namespace fs = std::filesystem;
namespace {

std::atomic<SwapPointHook> g_hook{nullptr};

void reached(SwapPoint point) {
    if (const SwapPointHook hook = g_hook.load(std::memory_order_acquire)) hook(point);
}

// Flushes one file or folder, never following a link (a link's own entry is flushed with its folder).
Result<void> flush_one(const fs::path& path, bool folder) {
    int fd;
    do {
        fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("could not flush {}: {}", path.string(), os_error(errno));
    const int status = flush_to_storage(fd);
    const int error = errno;
    ::close(fd);
    if (status != 0) return fail("could not flush {}: {}", path.string(), os_error(error));
    return ok();
}

// Every file and folder under `root`, and `root` itself last.
Result<void> flush_tree(const fs::path& root) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const auto status = it->symlink_status(error);
        if (error) break;
        if (fs::is_symlink(status)) continue;
        auto flushed = flush_one(it->path(), fs::is_directory(status));
        if (!flushed) return flushed;
    }
    if (error) return fail("could not flush {}: {}", root.string(), error.message());
    return flush_one(root, true);
}

// Exchanges the two paths in one step: 0, or -1 with errno set (EINVAL, ENOSYS or ENOTSUP where the system
// or the file system has no such step).
int exchange(const fs::path& a, const fs::path& b) {
#if defined(__linux__)
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#elif defined(__APPLE__)
    return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool no_exchange(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

void set_swap_point_hook(SwapPointHook hook) { g_hook.store(hook, std::memory_order_release); }

Result<void> swap_in(const fs::path& staged, const fs::path& bundle) {
    std::error_code ignored;
    const auto parent = bundle.parent_path();
    auto flushed = flush_tree(staged);
    if (flushed) flushed = flush_one(parent, true);
    if (!flushed) {
        fs::remove_all(staged, ignored);
        return flushed;
    }
    reached(SwapPoint::NewFlushed);

    fs::path old = staged;  // after the exchange the old bundle is where the new one was
    if (exchange(staged, bundle) != 0) {
        const int error = errno;
        if (!no_exchange(error)) {
            fs::remove_all(staged, ignored);
            return fail("could not exchange {} for the new bundle: {}", bundle.string(), os_error(error));
        }
        old = fs::path(staged).concat(".old");
        if (std::rename(bundle.c_str(), old.c_str()) != 0) {
            auto moved = os_error(errno);
            fs::remove_all(staged, ignored);
            return fail("could not move {} aside: {}", bundle.string(), moved);
        }
        reached(SwapPoint::MovedAside);
        if (std::rename(staged.c_str(), bundle.c_str()) != 0) {
            auto moved = os_error(errno);
            (void)std::rename(old.c_str(), bundle.c_str());
            fs::remove_all(staged, ignored);
            return fail("could not move the new bundle into {}: {}", bundle.string(), moved);
        }
    }
    // The new bundle is in place; the old one goes only once that is on disk, so a power loss now still
    // finds one of the two at the path. When the flush fails the old copy stays beside: it harms nothing.
    const bool on_disk = flush_one(parent, true).has_value();
    reached(SwapPoint::Exchanged);
    if (on_disk) fs::remove_all(old, ignored);
    reached(SwapPoint::OldRemoved);
    return ok();
}

}  // namespace tandrel::updater
