/*
 * Finds the running application's bundle by climbing from the executable, and learns whether it
 * can be replaced by actually creating files in the folders concerned.
 */
#include "updates/bundle.hpp"

#include "platform/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tandrel::updates {
namespace fs = std::filesystem;

std::optional<fs::path> bundle_path() {
    auto executable = platform::launch::executable_path();
    if (!executable) return std::nullopt;
    fs::path bundle = executable->lexically_normal();
    for (int level = 0; level < 3; ++level) {
        // The root is its own parent, so a climb that runs out of levels ends here with none.
        if (!bundle.has_parent_path() || bundle.parent_path() == bundle) return std::nullopt;
        bundle = bundle.parent_path();
        std::error_code error;
        if (!fs::is_directory(bundle, error)) return std::nullopt;
    }
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle;
}

bool probe_folder(const fs::path& folder) {
    const auto probe = folder / fmt::format(".update-probe-{}", ::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL also makes the probe fail when a file of the same name is still there from an earlier
    // process with this id.
    if (fd < 0) return false;
    ::close(fd);
    (void)::unlink(probe.c_str());  // a failed removal leaves an empty file of ours; the probe still counts
    return true;
}

bool can_replace_bundle_silently() {
    auto bundle = bundle_path();
    if (!bundle) return false;
    if (!probe_folder(*bundle)) return false;
    if (!bundle->has_parent_path() || bundle->parent_path() == *bundle) return false;
    // Swapping the bundle changes an entry of its parent folder, so write access inside the bundle
    // alone is not enough.
    return probe_folder(bundle->parent_path());
}

}  // namespace tandrel::updates
