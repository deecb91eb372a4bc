/*
 * Checks addresses and paths as values, and starts programs straight from an argument vector. The
 * two checks start nothing themselves; they return the text or path that a caller may then pass
 * on. Both forms of spawn_detached end in spawn_reaped and differ in whether PATH is searched. A
 * failure to start is returned to the caller, while the exit status of a started program is
 * dropped by a background thread.
 */
#include "shell/opener.hpp"

#include "common/child_descriptors.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tandrel::shell {
namespace {

// The byte is taken as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
// and count as below 0x20.
bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

Result<std::string> checked_open_url(std::string_view url) {
    if (url.empty() || has_control_characters(url)) return fail("refused to open {:?}: not a plain address", url);
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail("refused to open {}: not an address", url);
    std::string scheme(parsed->scheme());
    // Schemes ignore case, so `HTTPS` must match `https`. Only this copy is lowered; the returned
    // address keeps its spelling.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const allowed[] = {"http", "https", "mailto", "x-apple.systempreferences"};
    if (std::none_of(std::begin(allowed), std::end(allowed), [&](const char* s) { return scheme == s; })) {
        return fail("refused to open {}: the scheme {} is not opened", url, scheme);
    }
    if ((scheme == "http" || scheme == "https") && (!parsed->has_authority() || parsed->encoded_host().empty())) {
        return fail("refused to open {}: no host", url);
    }
    return std::string(url);
}

Result<std::filesystem::path> checked_open_path(const std::filesystem::path& path) {
    if (path.empty() || has_control_characters(path.native())) return fail("refused to open {:?}", path.string());
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error) return fail("could not resolve {}: {}", path.string(), error.message());
    // Purely textual: `/a/b/../c` becomes `/a/c` without following links or asking whether the
    // file exists.
    return absolute.lexically_normal();
}

namespace {

Result<void> spawn_reaped(const char* program, bool look_up, const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("nothing to start");
    std::vector<char*> args;
    // These pointers borrow the strings of `argv`, which outlives the spawn call; the null added
    // below ends the vector.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (auto kept = keep_only_standard_descriptors(actions); !kept) {
        posix_spawn_file_actions_destroy(&actions);
        return kept.error().context("could not start {}", program);
    }
    pid_t pid = 0;
    int status = look_up ? ::posix_spawnp(&pid, program, &actions, nullptr, args.data(), environ)
                         : ::posix_spawn(&pid, program, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (status != 0) return fail("could not start {}: {}", program, std::strerror(status));
    // An ended child stays a zombie until someone waits for it. The thread outlives this call, so
    // it holds its own copy of the pid.
    std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ok();
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("nothing to start");
    return spawn_reaped(argv[0].c_str(), true, argv);
}

Result<void> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    return spawn_reaped(program.c_str(), false, argv);
}

Result<std::filesystem::path> own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("could not find this program's executable: {}", error.message());
    return path;
}

}  // namespace tandrel::shell
