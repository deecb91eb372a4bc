/*
 * Takes a program through a whole silent update and reports how it went. `prepare_update` builds
 * an installed bundle, a newer one packed and signed with a fresh key, and the fifos for the
 * relaunched instance; it must run before the program starts, because the child inherits the
 * environment it sets. `publish_update` puts archive and manifest on the local service.
 * `follow_update` waits for the offer, gets the windows out of the way, watches the program end
 * and drives its successor. Findings gather in `UpdateOutcome`, whose unset fields tell
 * `update_report` how far the update came.
 */
#include "update_road.hpp"

#include "run_program.hpp"
#include "updater/manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tandrel::demo {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Its stem, "Tandrel", also names the executable inside. The installed and the newer bundle share
// this name, so the archive unpacks to the name of the bundle it replaces.
constexpr const char* kBundleName = "Tandrel.app";
// The update's passes come every 30 s; the download, the check of its signature and the swap of a bundle of a
// few tens of megabytes take some seconds more on a loaded machine.
constexpr auto kInstallLimit = 120s;
// How long the relaunched instance may take to note its start and open its driving line.
constexpr auto kRelaunchLimit = 30s;
// The first check comes 20 s after the start; a loaded machine may reach the call's end before it.
constexpr auto kOfferLimit = 60s;

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("could not read {}", path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces what the file held; the folder must exist already.
Result<void> write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) return fail("could not write {}", path.string());
    return ok();
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // `EVP_EncodeBlock` writes. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
    // drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Result<void> make_folder(const fs::path& path) {
    // A folder that already exists is no error.
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return fail("could not create {}: {}", path.string(), error.message());
    return ok();
}

// A bundle holding the program (without its debugging sections, which would make the archive large) and,
// when given, the version it reports.
Result<void> make_bundle(const fs::path& bundle, const fs::path& program, const std::optional<std::string>& version) {
    const auto macos = bundle / "Contents" / "MacOS";
    if (auto made = make_folder(macos); !made) return made;
    const auto target = macos / bundle.stem();
    auto stripped = run_program({"objcopy", "--strip-debug", program.string(), target.string()});
    std::error_code error;
    // Where `objcopy` is missing or fails, a plain copy serves as well, only larger. Overwriting
    // is allowed because a failed run may have left a target behind. When `objcopy` succeeds,
    // `error` stays clear and the check below passes.
    if (!stripped || stripped->exit_code != 0) fs::copy_file(program, target, fs::copy_options::overwrite_existing, error);
    if (error) return fail("could not copy {} into {}: {}", program.string(), bundle.string(), error.message());
    using fs::perms;
    // Sets the mode to 0755 outright, whatever the copy brought along.
    fs::permissions(target, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec, error);
    if (error) return fail("could not make {} executable: {}", target.string(), error.message());
    if (version) return write_text(bundle / "Contents" / "version", *version + "\n");
    return ok();
}

Result<void> make_fifo(const fs::path& path) {
    // Fails when the path exists, so each run needs a fresh folder.
    if (::mkfifo(path.c_str(), 0600) != 0) return fail("could not create {}: {}", path.string(), std::strerror(errno));
    return ok();
}

// One line of the `starts` file: "4711 1.4.10 --relaunch-hidden" gives the pid, the version and,
// as one string, the rest of the line.
struct Start {
    pid_t pid = 0;
    std::string version;
    std::string arguments;
};

// The starts the bundled program noted, in order.
std::vector<Start> read_starts(const fs::path& folder) {
    // The file may not exist yet while a start is awaited; the read loop then ends at once and the
    // list is empty.
    std::ifstream in(folder / "starts");
    std::vector<Start> starts;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Start start;
        // A line without both a pid and a version is skipped. One with nothing after them is kept,
        // with empty arguments.
        if (!(words >> start.pid >> start.version)) continue;
        std::getline(words >> std::ws, start.arguments);
        starts.push_back(std::move(start));
    }
    return starts;
}

// The demo's ends of the relaunched instance's fifos: the answers' end first (it never blocks), then the
// requests' end, which opens once the instance reads it, by which time it holds the answers' end too.
Result<std::pair<int, int>> open_driving_line(const fs::path& folder, std::chrono::steady_clock::time_point until) {
    // Opening a fifo for reading without blocking succeeds even when nobody writes to it yet.
    const int from = ::open((folder / "drive-out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) return fail("could not open {}: {}", (folder / "drive-out").string(), std::strerror(errno));
    int to = -1;
    for (;;) {
        // Without a reader, a non-blocking open for writing fails with `ENXIO`, which here means
        // "not yet" and is tried again every 50 ms. Other errors end the loop at once. The
        // deadline is looked at after the attempt, so at least one is made.
        to = ::open((folder / "drive-in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (to >= 0 || errno != ENXIO || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(50ms);
    }
    if (to < 0) {
        // Kept before the close, which may change `errno`.
        const int error = errno;
        ::close(from);
        return fail("the relaunched program never opened its driving line: {}", std::strerror(error));
    }
    // Not blocking was wanted only for the opens. With the flag cleared, a read waits for the
    // other side instead of failing with `EAGAIN`.
    for (int fd : {from, to}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Requests' end first, in the order `DrivenProgram::adopt` takes them.
    return std::pair{to, from};
}

// A failed request, a missing prompt window and a missing `visible` all count as not visible, so
// the caller then goes on without dismissing anything.
bool prompt_visible(DrivenProgram& program) {
    auto windows = program.value({{"op", "windows"}});
    if (!windows || !windows->is_array()) return false;
    for (const auto& window : *windows) {
        if (window.value("label", "") == "prompt") return window.value("visible", false);
    }
    return false;
}

// Ends a relaunched instance that could not be driven (it may wait on its fifos for ever).
void end_undriven(pid_t pid) {
    // Zero or a negative pid would make `kill` signal a whole group of processes, this one's own
    // included. The wait after the kill works because `prepare_update` made this process the
    // reaper of orphans.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

fs::path UpdateKit::program() const { return bundle / "Contents" / "MacOS" / bundle.stem(); }

// Only the part after the last dot counts up, without a carry: "1.4.9" splits into "1.4." and 9
// and gives "1.4.10". A version without a dot is taken whole, so "7" gives "8".
Result<std::string> next_version(const std::string& version) {
    const auto dot = version.rfind('.');
    const std::string_view last = dot == std::string::npos ? std::string_view{version} : std::string_view{version}.substr(dot + 1);
    unsigned number = 0;
    auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), number);
    // The whole last part must be digits: "1.4." is empty there, and "1.4.9b" leaves a letter
    // unread; both fail.
    if (last.empty() || error != std::errc{} || end != last.data() + last.size()) return fail("the version {} does not end in a number", version);
    return fmt::format("{}{}", dot == std::string::npos ? "" : version.substr(0, dot + 1), number + 1);
}

// Besides filling `folder`, this changes the process itself: it sets two environment variables and
// makes it the reaper of orphaned descendants. Both stay in force after the return, and
// `follow_update` relies on them.
Result<UpdateKit> prepare_update(const fs::path& folder) {
    UpdateKit kit;
    kit.running_version = TANDREL_PROGRAM_VERSION;
    auto next = next_version(kit.running_version);
    if (!next) return next.error();
    kit.next_version = *next;

    const auto keys = folder / "update-key";
    if (auto made = make_folder(keys); !made) return made.error();
    const auto public_key = keys / "demo.pub";
    const auto secret_key = keys / "demo.key";
    // `-W` makes a key without a password. A prompt could not be answered, since `run_program`
    // gives the tool an empty input.
    if (auto made = run_checked({"minisign", "-G", "-W", "-p", public_key.string(), "-s", secret_key.string()}); !made) {
        return made.error();
    }

    kit.bundle = folder / "install" / kBundleName;
    // No version file goes into the installed bundle, so the one read at the end of
    // `follow_update` must have come with the update.
    if (auto made = make_bundle(kit.bundle, TANDREL_BUNDLED_PROGRAM, std::nullopt); !made) return made.error();
    const auto newer = folder / "newer" / kBundleName;
    // Made from the installed, already stripped program: both bundles hold the same executable,
    // and the version file is what sets them apart.
    if (auto made = make_bundle(newer, kit.program(), kit.next_version); !made) return made.error();

    kit.archive = folder / fmt::format("Tandrel-{}.app.tar.gz", kit.next_version);
    // `-C` makes the bundle the archive's top entry, with no folders of this run in front of it.
    if (auto packed = run_checked({"tar", "-czf", kit.archive.string(), "-C", newer.parent_path().string(), kBundleName}); !packed) {
        return packed.error();
    }
    const auto signature = fs::path{kit.archive.string() + ".minisig"};
    if (auto signed_ = run_checked({"minisign", "-S", "-W", "-s", secret_key.string(), "-m", kit.archive.string(), "-x", signature.string()});
        !signed_) {
        return signed_.error();
    }
    // Checked at once, so that trouble with the key or the signature shows here by name and not
    // later as an update that was not installed.
    if (auto verified = run_checked({"minisign", "-V", "-p", public_key.string(), "-m", kit.archive.string(), "-x", signature.string()});
        !verified) {
        return verified.error().context("minisign does not verify the demo's own signature");
    }
    auto signature_text = read_file(signature);
    if (!signature_text) return signature_text.error();
    // The signature file's whole text is encoded, its comment lines included; the public key file
    // is treated the same way below.
    kit.signature = base64(*signature_text);
    auto key_text = read_file(public_key);
    if (!key_text) return key_text.error();

    kit.relaunch_dir = folder / "relaunch";
    if (auto made = make_folder(kit.relaunch_dir); !made) return made.error();
    // The fifos must exist before the relaunch, as the demo and the new instance both open them by
    // name.
    for (const char* name : {"drive-in", "drive-out"}) {
        if (auto made = make_fifo(kit.relaunch_dir / name); !made) return made.error();
    }
    ::setenv("TANDREL_DEMO_UPDATE_PUBKEY", base64(*key_text).c_str(), 1);
    ::setenv("TANDREL_DEMO_RELAUNCH_DIR", kit.relaunch_dir.c_str(), 1);
    // The relaunched instance is started by the program, not by us, and outlives it: as the reaper of our
    // descendants' orphans we get it as a child, can wait for its exit status and end it if it hangs.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail("could not become the reaper of the program's orphans: {}", std::strerror(errno));
    return kit;
}

// The archive goes first because the manifest carries the URL the service returns for it. If the
// archive cannot be read, the problem is noted and no manifest is published.
void publish_update(const UpdateKit& kit, local_service::LocalService& service, UpdateOutcome& outcome) {
    auto bytes = read_file(kit.archive);
    if (!bytes) {
        outcome.problems.push_back(bytes.error().message);
        return;
    }
    // Taken before the bytes are moved into the service.
    outcome.archive_bytes = bytes->size();
    const auto url = service.publish_update_archive(kit.archive.filename().string(), std::move(*bytes));
    const json manifest = {{"version", kit.next_version},
                           {"platforms", {{std::string(updater::platform_key()), {{"url", url}, {"signature", kit.signature}}}}}};
    service.publish_update_manifest(manifest.dump());
    outcome.manifest_url = service.update_manifest_url();
}

// Problems are collected, not returned. The function leaves early only where the next steps would
// have nothing to work on; a wrong exit code or a missing offer is noted and the road goes on.
void follow_update(DrivenProgram& program, Observer& observer, const UpdateKit& kit, UpdateOutcome& outcome) {
    auto problem = [&](std::string text) { outcome.problems.push_back(std::move(text)); };

    // The user has seen the tray offer the release before leaving the program to it: were the main window
    // closed first, the first check would install at once and the offer would never be shown.
    const std::string offer = "Update to " + kit.next_version;
    auto offered = [&] { return observer.tray_showed(offer); };
    const auto asked_at = std::chrono::steady_clock::now();
    // Ends on the offer, the program's end, an unanswered request or the time limit. The offer is
    // asked about again after each look, so that a fresh one is not followed by a needless pause.
    while (!offered() && program.running() && !program.unanswered() && std::chrono::steady_clock::now() < asked_at + kOfferLimit) {
        observer.look(program);
        if (!offered()) std::this_thread::sleep_for(kLook);
    }
    if (!offered()) problem(fmt::format("the tray did not offer {} within {} s of the recording's end", kit.next_version, kOfferLimit.count()));

    // Done with the call, the user swipes away the prompt's message (it would stay for two minutes) and
    // closes the main window: the program is out of the way, and may restart.
    if (prompt_visible(program)) {
        if (auto dismissed = program.invoke("prompt", "prompt_dismiss", {{"byUser", true}}); !dismissed) {
            problem(dismissed.error().message);
            return;
        }
        outcome.dismissed_prompt = true;
    }
    if (auto closed = program.value({{"op", "close"}, {"window", "main"}}); !closed) {
        problem(closed.error().message);
        return;
    }
    const auto closed_at = std::chrono::steady_clock::now();
    // Here the program's end is the hoped-for result: it quits by itself to be replaced. The three
    // ways out are told apart below, the unanswered request first.
    while (program.running() && !program.unanswered() && std::chrono::steady_clock::now() < closed_at + kInstallLimit) {
        observer.look(program);
        std::this_thread::sleep_for(kLook);
    }
    if (auto stuck = program.unanswered()) {
        // Ended by the demo's end: a program that stopped answering would not quit either.
        problem(fmt::format("the program stopped answering at its {} while the update was awaited", *stuck));
        return;
    }
    // The program answers but did not install, so it is asked to quit. `first_exit` stays empty,
    // from which the report concludes that nothing was installed.
    if (program.running()) {
        problem(fmt::format("the program did not install the update within {} s of its main window's close", kInstallLimit.count()));
        if (auto quit = program.value({{"op", "quit"}}); !quit) problem(quit.error().message);
        (void)program.wait(60s);
        return;
    }
    // No waiting is needed: `running()` has seen the end and kept the status, so the value is
    // there to be read in the next lines.
    outcome.first_exit = program.wait(0s);
    // The end is noticed once per look, so the figure can be late by about 250 ms.
    outcome.ended_after_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
    if (*outcome.first_exit != 0) problem(fmt::format("the program ended with {} at the update", *outcome.first_exit));

    // One deadline covers both the noted start and the driving line: a start noted after 12 s
    // leaves 18 s for the fifo.
    const auto until = std::chrono::steady_clock::now() + kRelaunchLimit;
    std::optional<Start> relaunched;
    while (!relaunched && std::chrono::steady_clock::now() < until) {
        // The file is read afresh on each round. With several starts that lack the switch, the
        // last one is taken.
        for (const auto& start : read_starts(kit.relaunch_dir)) {
            // The first start is the driven one; the relaunch has no driving switch.
            if (start.arguments.find("--drive") == std::string::npos) relaunched = start;
        }
        if (!relaunched) std::this_thread::sleep_for(kLook);
    }
    if (!relaunched) {
        problem("the program did not come back after the update");
        return;
    }
    outcome.new_pid = relaunched->pid;
    outcome.new_arguments = relaunched->arguments;
    if (relaunched->arguments != "--relaunch-hidden") problem(fmt::format("the program came back with \"{}\"", relaunched->arguments));

    auto line = open_driving_line(kit.relaunch_dir, until);
    if (!line) {
        // The instance may be blocked on its fifos and cannot be asked to quit, so it is killed
        // and reaped here.
        end_undriven(relaunched->pid);
        problem(line.error().message);
        return;
    }
    auto again = DrivenProgram::adopt(relaunched->pid, line->first, line->second);
    if (auto windows = again.value({{"op", "windows"}}); windows && windows->is_array()) {
        for (const auto& window : *windows) {
            // A window listed without `visible` counts as shown, so that the check below does not
            // pass on a missing answer. With no main window listed, the field stays unset.
            if (window.value("label", "") == "main") outcome.new_main_visible = window.value("visible", true);
        }
    } else {
        problem(windows ? "the relaunched program listed no windows" : windows.error().message);
    }
    if (auto labels = again.value({{"op", "tray"}}); labels && labels->is_array()) {
        for (const auto& label : *labels) {
            const auto text = label.is_string() ? label.get<std::string>() : std::string{};
            // The prefix is nine characters long: "Tandrel v1.4.10" leaves "1.4.10". Without such
            // a label the version stays empty and the comparison below reports it.
            if (text.starts_with("Tandrel v")) outcome.new_version = text.substr(9);
        }
    }
    if (auto installed = read_file(kit.bundle / "Contents" / "version")) {
        // Cuts off the newline that `make_bundle` wrote after the version.
        outcome.installed_version = installed->substr(0, installed->find('\n'));
    }
    // The instance is ended before its findings are judged, so a failed check does not leave it
    // running.
    if (auto quit = again.value({{"op", "quit"}}); !quit) problem(quit.error().message);
    outcome.new_exit = again.wait(60s);

    // An unset optional differs from one holding false, so an unknown visibility is a problem just
    // as a shown window is.
    if (outcome.new_main_visible != std::optional<bool>(false)) problem("the relaunched program's main window is not hidden");
    if (outcome.new_version != kit.next_version) {
        problem(fmt::format("the relaunched program runs \"{}\", not {}", outcome.new_version, kit.next_version));
    }
    if (outcome.installed_version != kit.next_version) problem("the bundle does not hold the new version");
    std::vector<std::string> beside;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kit.bundle.parent_path(), error)) beside.push_back(entry.path().filename().string());
    // The install folder must hold exactly the bundle. A listing that fails gives an empty vector,
    // which also differs.
    if (beside != std::vector<std::string>{kBundleName}) problem("the install left something beside the bundle");
    // No value means it had not ended after 60 s; a value other than 0 is reported with its
    // number.
    if (outcome.new_exit != std::optional<int>(0)) {
        problem(outcome.new_exit ? fmt::format("the relaunched program exited with {}", *outcome.new_exit) : "the relaunched program did not exit");
    }
}

// Goes stage by stage and stops at the first one that left no trace: without `first_exit` there
// are two lines, without `new_pid` also two, and otherwise four.
std::vector<std::string> update_report(const UpdateKit& kit, const UpdateOutcome& outcome) {
    std::vector<std::string> lines;
    // Megabytes are decimal here: 41,300,000 bytes print as 41.3 MB.
    lines.push_back(fmt::format("published {} ({}, {:.1f} MB) at {}, signed with a minisign key made for this run", kit.next_version,
                                kit.archive.filename().string(), static_cast<double>(outcome.archive_bytes) / 1e6, outcome.manifest_url));
    if (!outcome.first_exit) {
        lines.push_back(fmt::format("{} in {} did not install it", kit.running_version, kit.bundle.string()));
        return lines;
    }
    lines.push_back(fmt::format("installed silently by {} from {}, {:.1f} s after the main window was closed{}; exit {}",
                                kit.running_version, kit.bundle.string(), outcome.ended_after_seconds.value_or(0),
                                outcome.dismissed_prompt ? " and the prompt's message dismissed" : "", *outcome.first_exit));
    if (!outcome.new_pid) return lines;
    // Visibility has three states, and the unset one is tested first because the optional may only
    // be read when it holds a value.
    lines.push_back(fmt::format("relaunched as pid {} ({}): main window {}, the bundle holds {}", *outcome.new_pid, outcome.new_arguments,
                                !outcome.new_main_visible ? "unknown" : *outcome.new_main_visible ? "shown" : "hidden",
                                outcome.installed_version.empty() ? "?" : outcome.installed_version));
    lines.push_back(fmt::format("the new process runs {} (its tray: \"Tandrel v{}\"); quit, exit {}",
                                outcome.new_version.empty() ? "?" : outcome.new_version, outcome.new_version,
                                outcome.new_exit ? std::to_string(*outcome.new_exit) : std::string{"none"}));
    return lines;
}

}  // namespace tandrel::demo
