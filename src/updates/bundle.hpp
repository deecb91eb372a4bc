#pragma once

// Where the running application bundle is, and whether it can be replaced without asking for permission.

#include <filesystem>
#include <optional>

namespace tandrel::updates {

// Three levels above the running executable (in a bundle: MacOS, Contents, the bundle), when those folders
// exist and the last one's name ends in ".app"; none otherwise.
std::optional<std::filesystem::path> bundle_path();

// Whether a file can be made in the bundle folder and in its parent: each is probed with a new empty file
// ".update-probe-{pid}", created only if nothing has that name (never truncating an existing file or
// following a link planted there) and removed again.
bool can_replace_bundle_silently();

// One probe of `folder`; exposed for tests.
bool probe_folder(const std::filesystem::path& folder);

}  // namespace tandrel::updates
