// A process that replaces a JSON file with write_json_atomic and dies of SIGKILL at the Nth point where
// its data moves, for the crash test. The points are the system calls themselves: this program defines
// write, fsync and rename, which the linker binds in place of the C library's for the whole process, so
// the writer runs unchanged. Each write stores at most half of what it is handed (a short write, which
// the writer must carry on from), so the text reaches the disk in many steps and a kill can fall between
// any two of them.
//
//   atomic_json_crash_child TARGET CRASH_AT PAYLOAD_BYTES
//   stdout: "killed after {write|fsync|rename}" just before the kill; "done" when the write got through
//
// The value written is {"version": 1, "payload": "bbb…"} with PAYLOAD_BYTES letters.

#include "atomic_json/atomic_json.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

long g_crash_at = 0;
long g_points = 0;

// Straight to the kernel: the calls below must not count themselves.
void say(const std::string& text) { (void)::syscall(SYS_write, 1, text.data(), text.size()); }

void passed(const char* what) {
    if (++g_points != g_crash_at) return;
    say(fmt::format("killed after {}\n", what));
    ::kill(::getpid(), SIGKILL);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    if (fd <= 2) return ::syscall(SYS_write, fd, bytes, count);
    const size_t part = count > 1 ? count / 2 : count;
    const auto written = static_cast<ssize_t>(::syscall(SYS_write, fd, bytes, part));
    passed("write");
    return written;
}

extern "C" int fsync(int fd) {
    const auto status = static_cast<int>(::syscall(SYS_fsync, fd));
    passed("fsync");
    return status;
}

extern "C" int rename(const char* from, const char* to) {
#ifdef SYS_rename
    const auto status = static_cast<int>(::syscall(SYS_rename, from, to));
#else
    const auto status = static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
#endif
    passed("rename");
    return status;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: atomic_json_crash_child TARGET CRASH_AT PAYLOAD_BYTES\n");
        return 2;
    }
    g_crash_at = std::stol(argv[2]);
    tandrel::json::Json value = tandrel::json::Json::object();
    value["version"] = 1;
    value["payload"] = std::string(std::stoul(argv[3]), 'b');
    auto written = tandrel::atomic_json::write_json_atomic(argv[1], value);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        return 1;
    }
    say("done\n");
    return 0;
}
