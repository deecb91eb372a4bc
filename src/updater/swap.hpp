#pragma once

// Putting an unpacked bundle in the place of the running one so that a crash or a power loss at any moment
// leaves a whole bundle at the path: the new tree and its folder are flushed first, the two folders are
// exchanged in one step where the system offers it, and the old bundle is deleted only once the exchange
// itself is on disk. Where no exchange exists (a file system without it), the old bundle is moved aside and
// the new one moved in, with a moment in between in which no bundle is at the path.
//
// The points after which a crash must still leave a working bundle are named, and the crash tests end the
// process at each in turn; nothing else installs a hook.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>

namespace tandrel::updater {

enum class SwapPoint : std::uint8_t {
    NewFlushed,  // the new tree and the folder holding both bundles are on disk
    MovedAside,  // without an exchange only: the old bundle has left the path, the new one is not there yet
    Exchanged,   // the new bundle is at the path, and that is on disk; the old one is where the new one was
    OldRemoved,  // the old bundle is gone
};

using SwapPointHook = void (*)(SwapPoint point);

// For the crash tests' child process, before its swap starts.
void set_swap_point_hook(SwapPointHook hook);

// Puts `staged` (a sibling of `bundle`) at `bundle`'s path and removes the old bundle. On an error before
// the new bundle is in place the old one stays at the path and `staged` is removed.
Result<void> swap_in(const std::filesystem::path& staged, const std::filesystem::path& bundle);

}  // namespace tandrel::updater
