#pragma once

// What a program we start gets of our open descriptors: its standard input, output and error, and nothing
// else. Boost.Asio opens its sockets without close-on-exec, so a started program would otherwise hold our
// listening ports and our connections to the service for as long as it runs. Whatever a child is meant to
// have travels on 0, 1 and 2 (moved there by the spawn's own actions); fifos are opened by name.

#include "common/result.hpp"

#include <spawn.h>

namespace tandrel {

// Adds to a spawn's file actions the closing, in the child, of every descriptor from 3 up. Add it after the
// actions that put the child's standard descriptors in place: those read their sources before this runs.
Result<void> keep_only_standard_descriptors(posix_spawn_file_actions_t& actions);

// For a process about to be replaced by another program: marks every descriptor from 3 up close-on-exec, so
// the program does not get them and, when the exec fails, they still work here.
Result<void> keep_only_standard_descriptors_across_exec();

}  // namespace tandrel
