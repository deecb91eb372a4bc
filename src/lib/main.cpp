// tandrel: the desktop companion of the Tandrel service.
//
// On this system the macOS interfaces are answered by the simulated host, installed for the whole run on
// the real clock: no call application, display or microphone exists until something plays one. A thread
// of the host delivers what its devices and streams have due as it falls due, as the system's own threads
// do, and sleeps while nothing is scheduled.
// A development build started with "--drive" takes its simulated machine and its page calls from
// standard input (see drive.hpp), on the shell it would pick anyway (headless without a display). Only
// development builds link the driving line (TANDREL_DRIVE_LINE): a release program carries none of it.

#include "diagnostics/diagnostics.hpp"
#include "lib/run.hpp"
#if TANDREL_DRIVE_LINE
#include "lib/drive.hpp"
#endif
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
#if TANDREL_DRIVE_LINE
        parts.attach = [shared = host.shared()](const shell::AppHandle& app, shell::Backend& backend) {
            lib::drive(app, backend, shared);
        };
#else
        diagnostics::write("--drive is a switch of development builds");
        return 2;
#endif
    }
    return lib::run(args, parts);
}
