#pragma once

// Flushing a file or folder all the way to the storage, for changes that must survive a power loss.

namespace tandrel {

// Flushes the open file or folder `fd`; 0, or -1 with errno set. On macOS plain fsync stops at the drive's
// cache, so the full flush is asked for first.
int flush_to_storage(int fd);

}  // namespace tandrel
