// tandrel-bundled: the program as the demo installs it into an application bundle of its own. It is the
// program's own parts (start-up, shell, recorder, updates, the driving line) with three things set by the
// demo, as the update tests set them for their child:
//   - the key that update archives are verified with: TANDREL_DEMO_UPDATE_PUBKEY (the base64 text of a
//     minisign public-key file made for the run), in place of the compiled-in key;
//   - the version: the first line of the bundle's "Contents/version" when there is one, so that the newer
//     build the demo publishes is this same program reporting another version;
//   - where a relaunched instance takes its driving line from: TANDREL_DEMO_RELAUNCH_DIR holds the fifos
//     "drive-out" (its answers) and "drive-in" (the requests), and a file "starts" to which every start
//     appends "{pid} {version} {arguments}".
// The shipped program trusts only its compiled-in key and version; nothing here is part of it.

#include "config/context.hpp"
#include "lib/drive.hpp"
#include "lib/run.hpp"
#include "platform/launch.hpp"
#include "platform/sim/host.hpp"
#include "runtime/thread.hpp"
#include "updates/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tandrel;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string{value};
}

// The version the bundle carries beside "MacOS", if any.
std::optional<std::string> bundle_version() {
    auto executable = platform::launch::executable_path();
    if (!executable) return std::nullopt;
    std::ifstream in(executable->parent_path().parent_path() / "version");
    std::string version;
    if (!std::getline(in, version) || version.empty()) return std::nullopt;
    return version;
}

void note_start(const std::filesystem::path& folder, const std::string& version, const std::vector<std::string>& args) {
    std::string line = std::to_string(::getpid()) + " " + version;
    for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    std::ofstream(folder / "starts", std::ios::app) << line << "\n";
}

// A relaunched instance has no driving line of its own (its standard input is empty): it takes the fifos,
// answers first, so that the demo, which opens the requests' end last, never reads before it writes.
bool take_driving_line(const std::filesystem::path& folder) {
    // Standard output is still the ended instance's, whose answers the demo may be waiting for: let go of it
    // before waiting on the fifos, or the demo would wait for this instance and this one for the demo.
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, 1);
        ::close(null);
    }
    const int out = ::open((folder / "drive-out").c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return false;
    const int in = ::open((folder / "drive-in").c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ::close(out);
        return false;
    }
    const bool moved = ::dup2(in, 0) == 0 && ::dup2(out, 1) == 1;
    ::close(in);
    ::close(out);
    return moved;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    platform::sim::ScopedHost host;
    host->launches().launch_for_real(true);
    auto machine = runtime::spawn_thread("simulated-host", [host = host.shared()] { host->media().deliver_until_ended(); });

    const auto version = bundle_version();
    const auto key = environment("TANDREL_DEMO_UPDATE_PUBKEY");
    lib::Program parts = lib::program();
    parts.context = [version, key]() -> Result<shell::Context> {
        auto context = config::generated_context();
        if (!context) return context;
        if (version) context->package.version = *version;
        if (key) context->updater.pubkey = *key;
        return context;
    };

    bool driven = std::find(args.begin() + 1, args.end(), "--drive") != args.end();
    if (auto folder = environment("TANDREL_DEMO_RELAUNCH_DIR")) {
        note_start(*folder, version.value_or(TANDREL_PROGRAM_VERSION), args);
        if (!driven && updates::background_relaunch(args)) driven = take_driving_line(*folder);
    }
    if (driven) {
        parts.attach = [shared = host.shared()](const shell::AppHandle& app, shell::Backend& backend) {
            lib::drive(app, backend, shared);
        };
    }
    const int code = lib::run(args, parts);
    host->media().end_deliveries();
    if (machine) (void)machine->join();
    return code;
}
