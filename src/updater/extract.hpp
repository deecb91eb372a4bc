#pragma once

// Unpacking a release archive into the application bundle's place.
//
// The archive (a tar file, compressed or not, as libarchive reads it) holds one top-level folder whose name
// ends in ".app"; its content becomes the bundle. Anything that could write outside the bundle or plant
// something other than files, folders and links inside it refuses the whole archive: an absolute path, a ".."
// component, a second top-level name, a symbolic link whose target is absolute or leads out of the bundle,
// a hard link to a path outside it, and device files, FIFOs and sockets. Modes keep their permission bits
// only (no set-user-id, set-group-id or sticky bit); owners are not restored.
//
// The new bundle is unpacked into a new sibling folder of the old one and only then swapped in (swap.hpp),
// so a refused archive, a full disk or a failed swap leaves the old bundle as it was.

#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace tandrel::updater {

// Unpacks into `target`, which must not exist yet; on failure nothing is left at `target`.
Result<void> extract_bundle(std::string_view archive, const std::filesystem::path& target);

// What must hold of the unpacked bundle (given its folder) before it replaces the old one.
using BundleCheck = std::function<Result<void>(const std::filesystem::path& unpacked)>;

// Unpacks next to `bundle`, refuses the result when `check` fails, and swaps it in; the old bundle is
// removed afterwards.
Result<void> replace_bundle(std::string_view archive, const std::filesystem::path& bundle, const BundleCheck& check = {});

}  // namespace tandrel::updater
