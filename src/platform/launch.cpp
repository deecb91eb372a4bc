// The executable and the open command are the installed host's; exec is the system's own.
#include "platform/launch.hpp"

#include "common/child_descriptors.hpp"
#include "common/os_error.hpp"
#include "platform/host.hpp"
#include "platform/host_launches.hpp"

#include <unistd.h>

#include <cerrno>

namespace tandrel::platform::launch {

// This asks whichever host is installed at the time of the call, so the answer is not cached here.
Result<std::filesystem::path> executable_path() { return installed_host()->launches().executable(); }

Result<void> open_application(const std::filesystem::path& bundle, const std::vector<std::string>& args) {
    return installed_host()->launches().open_application(bundle, args);
}

std::filesystem::path bundle_program(const std::filesystem::path& bundle) {
    // The stem drops the last extension: "/Applications/Foo.app" gives
    // "/Applications/Foo.app/Contents/MacOS/Foo".
    return bundle / "Contents" / "MacOS" / bundle.stem();
}

Error exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    // These pointers borrow the strings of argv, which must stay unchanged until execv; execv
    // takes non-const pointers but does not write through them.
    for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    // This has to come before execv, because nothing here runs after a successful one.
    if (auto kept = keep_only_standard_descriptors_across_exec(); !kept) {
        return kept.error().context("could not start {}", program.string());
    }
    ::execv(program.c_str(), pointers.data());
    // A successful execv does not return, so errno here belongs to its failure.
    return os_error(errno).context(fmt::format("could not start {}", program.string()));
}

}  // namespace tandrel::platform::launch
