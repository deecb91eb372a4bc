#pragma once

// The demo's self-update. Before the program starts: a minisign key pair made for this run, the program
// installed into an application bundle of the demo's own (".../install/Tandrel.app") and run from there, and
// a newer build of it (the same program, reporting the next version) archived, signed with that key and
// published on the local service's data host. The program's first update check (20 s after its start)
// finds it while the call is recorded (or just after, on a loaded machine); once the tray offers it the
// user closes the main window, and the
// update's pass (every 30 s) installs it silently and relaunches the program hidden. The demo then takes
// the new instance's driving line, reads its window and its version and quits it.

#include "common/result.hpp"
#include "local_service/local_service.hpp"
#include "observer.hpp"
#include "program.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::demo {

struct UpdateKit {
    std::filesystem::path bundle;        // the installed program's bundle
    std::filesystem::path relaunch_dir;  // the relaunched instance's driving line and its start notes
    std::filesystem::path archive;       // the newer build, "Tandrel-{next}.app.tar.gz"
    std::string signature;               // the base64 text of the archive's ".minisig" file
    std::string running_version;
    std::string next_version;

    std::filesystem::path program() const;
};

// The version after `version` ("0.4.1" -> "0.4.2"): the last number one higher.
Result<std::string> next_version(const std::string& version);

// Makes the key pair (`minisign -G -W`), the bundle and the signed archive (checked with `minisign -V`),
// and sets this process's environment, which the program inherits, to the key and the relaunch folder.
// Makes this process the reaper of the program's orphans, so that the relaunched instance becomes its child.
Result<UpdateKit> prepare_update(const std::filesystem::path& folder);

// What the update gave, for the report.
struct UpdateOutcome {
    std::string manifest_url;
    std::uint64_t archive_bytes = 0;
    bool dismissed_prompt = false;              // the user swiped the prompt's last message away
    std::optional<double> ended_after_seconds;  // from the main window's close to the first process's end
    std::optional<int> first_exit;
    std::optional<pid_t> new_pid;
    std::string new_arguments;
    std::optional<bool> new_main_visible;
    std::string new_version;  // as the new instance's tray shows it
    std::string installed_version;  // the bundle's version file after the install
    std::optional<int> new_exit;
    std::vector<std::string> problems;
};

// The archive and a manifest that offers it to this platform.
void publish_update(const UpdateKit& kit, local_service::LocalService& service, UpdateOutcome& outcome);

// After the recording and its upload: dismisses the prompt's message and closes the main window as the
// user would, waits for the program to install the update and end by itself, then drives the relaunched
// instance and quits it.
void follow_update(DrivenProgram& program, Observer& observer, const UpdateKit& kit, UpdateOutcome& outcome);

// The report's lines, without their label column.
std::vector<std::string> update_report(const UpdateKit& kit, const UpdateOutcome& outcome);

}  // namespace tandrel::demo
