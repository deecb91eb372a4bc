/*
 * Records each request to open an application bundle and answers it from settings made beforehand:
 * a planned failure, plain success, or a real start of the bundle's program. One mutex guards the
 * settings and the record, and it is released before a process is spawned. The executable's path
 * is read once at construction and can be overridden later.
 */
#include "platform/sim/launches.hpp"

#include "common/child_descriptors.hpp"
#include "common/os_error.hpp"
#include "platform/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tandrel::platform::sim {
namespace {

constexpr const char* kOpener = "/usr/bin/open";

Result<void> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // The pointers lead into the strings of argv, so they are collected only once argv is
    // complete; growing it afterwards could move the strings. posix_spawn needs the null pointer
    // at the end.
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // This early return has to destroy both spawn objects itself, as nothing else releases them.
    if (auto kept = keep_only_standard_descriptors(actions); !kept) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return kept.error().context("could not start {}", program.string());
    }
    // In a session of its own, the program is not reached by signals the terminal sends to this
    // process's group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int started = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (started != 0) return fail("could not start {}: {}", program.string(), os_error(started));
    return ok();
}

}  // namespace

Launches::Launches() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // A failed read is not reported here; started_from_ stays empty and executable() fails
    // instead, unless a path has been set.
    if (!error) started_from_ = std::move(path);
}

void Launches::set_executable(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    executable_ = std::move(path);
}

Result<std::filesystem::path> Launches::executable() const {
    std::lock_guard lock(mutex_);
    if (executable_) return *executable_;
    if (!started_from_) return fail("could not read the executable's path");
    return *started_from_;
}

void Launches::fail_to_start_opener(std::optional<std::string> system_error) {
    std::lock_guard lock(mutex_);
    start_failure_ = std::move(system_error);
}

void Launches::fail_opener_with_status(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
}

void Launches::launch_for_real(bool on) {
    std::lock_guard lock(mutex_);
    real_ = on;
}

std::vector<Launch> Launches::launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
}

Result<void> Launches::open_application(const std::filesystem::path& bundle, const std::vector<std::string>& args) {
    bool real = false;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the failures are looked at, so launched() also lists attempts that were
        // made to fail.
        launched_.push_back(Launch{bundle, args});
        // A failure to start comes before an exit status: with both set, only this one is
        // reported.
        if (start_failure_) return fail("could not start {}: {}", kOpener, *start_failure_);
        if (exit_status_) return fail("{} exited with status {}", kOpener, *exit_status_);
        // Copied out so that the spawn below runs without the lock and other threads can use this
        // object meanwhile.
        real = real_;
    }
    if (!real) return ok();
    // What the open command does for a bundle: start its program, and come back once it runs.
    return spawn_detached(launch::bundle_program(bundle), args);
}

}  // namespace tandrel::platform::sim
