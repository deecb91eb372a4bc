#pragma once

// The points where an upload changes something for good: a journal saved, a part the service has stored, a
// finalisation it has accepted, the recording and then its journal removed. The crash tests number them as they
// come and end the process at each in turn, and the session tests hold a journal save there as a disk that
// stopped answering would; nothing else installs a hook.

#include <cstdint>

namespace tandrel::upload {

enum class WritePoint : std::uint8_t { JournalSaved, PartStored, FinalizeAccepted, JournalRemoved, FileRemoved };

using WritePointHook = void (*)(WritePoint point);

// Called right after the change at each point, on the thread that made it.
void reached(WritePoint point);
// For the crash tests' child process, before its upload starts.
void set_write_point_hook(WritePointHook hook);

}  // namespace tandrel::upload
