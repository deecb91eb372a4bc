#pragma once

// The one handler of page commands that passed the shell's permission check. It knows the program's
// fourteen commands by their exact names, reads each command's named arguments in a fixed order, and
// answers through the call's resolver: the synchronous commands at once on the calling thread,
// `desktop_start_recording` from a task of its own once the start has been decided.
//
// An argument that cannot be read rejects the call with the shell's wording ("invalid args `{key}` for
// command `{command}`: {reason}") and runs nothing. A name it does not know is left to the shell, which
// answers "Command {} not found".

#include "shell/app.hpp"
#include "shell/page_call.hpp"

namespace tandrel::lib {

bool invoke_handler(const shell::AppHandle& app, shell::PageCall& call);

}  // namespace tandrel::lib
