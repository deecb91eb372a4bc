// tandrel: the desktop companion of the Tandrel service.
//
// On this system the macOS interfaces are answered by the simulated host, installed for the whole run on
// the real clock: no call application, display or microphone exists until something plays one. A thread
// of the host delivers what its devices and streams have due as it falls due, as the system's own threads
// do, and sleeps while nothing is scheduled.
// A development build started with "--drive" takes its simulated machine and its page calls from
// standard input (see drive.hpp), on the shell it would pick anyway (headless without a display).

#include "config/build_settings.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lib/drive.hpp"
#include "lib/run.hpp"
#include "platform/sim/host.hpp"
#include "runtime/thread.hpp"

#include <algorithm>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace tandrel;
    std::vector<std::string> args(argv, argv + argc);
    platform::sim::ScopedHost host;
    // The relaunch after a background update opens the bundle again: here that starts its program for real.
    host->launches().launch_for_real(true);
    auto machine = runtime::spawn_thread("simulated-host", [host = host.shared()] { host->media().deliver_until_ended(); });
    // Ends the deliveries on every way out of main, before `machine` joins their thread.
    struct DeliveriesEnd {
        platform::sim::Host& host;
        ~DeliveriesEnd() { host.media().end_deliveries(); }
    } deliveries_end{*host};

    lib::Program parts = lib::program();
    if (std::find(args.begin() + 1, args.end(), "--drive") != args.end()) {
        if (!config::DEVELOPMENT_BUILD) {
            diagnostics::write("--drive is a switch of development builds");
            return 2;
        }
        parts.attach = [shared = host.shared()](const shell::AppHandle& app, shell::Backend& backend) {
            lib::drive(app, backend, shared);
        };
    }
    return lib::run(args, parts);
}
