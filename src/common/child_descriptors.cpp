#include "common/child_descriptors.hpp"

#include "common/os_error.hpp"

#include <unistd.h>

#include <cerrno>

namespace tandrel {
namespace {

constexpr int kFirstPastStandard = 3;

}  // namespace

Result<void> keep_only_standard_descriptors(posix_spawn_file_actions_t& actions) {
    if (int added = ::posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPastStandard); added != 0) {
        return fail("could not keep our descriptors from the child: {}", os_error(added));
    }
    return ok();
}

Result<void> keep_only_standard_descriptors_across_exec() {
    if (::close_range(kFirstPastStandard, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        return fail("could not keep our descriptors from the program: {}", os_error(errno));
    }
    return ok();
}

}  // namespace tandrel
