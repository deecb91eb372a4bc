// A program that updates itself for real: started from a temporary bundle, it finds a newer release on the
// local service, installs it over its own bundle and comes back, either relaunched in the background (as the
// background loop does) or restarted by the user's check, and each start appends one line to a report:
//
//   started {version} {hidden|behind|none} {primary|handed-over|unguarded}
//
// The version is the bundle's "Contents/version" (both releases are this same program). Settings come from
// the environment: TANDREL_UPDATE_CHILD_REPORT, _ENDPOINT, _PUBKEY, _RUNTIME_DIR and _MODE (background|user).
// The old release holds a socket made without close-on-exec, as Boost.Asio makes its sockets; the new one
// writes the descriptors it got at its start to the file TANDREL_TEST_DESCRIPTOR_REPORT names.

#include "platform/sim/host.hpp"
#include "platform/launch.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "ui/tray.hpp"
#include "updates/check.hpp"
#include "updates/install.hpp"
#include "updates/pending.hpp"
#include "updates/watch.hpp"
#include "upload/active.hpp"
#include "testing/descriptors.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tandrel;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string read_version(const std::filesystem::path& executable) {
    std::ifstream in(executable.parent_path().parent_path() / "version");
    std::string version;
    std::getline(in, version);
    return version;
}

void report(const std::string& line) {
    std::ofstream out(env("TANDREL_UPDATE_CHILD_REPORT"), std::ios::app);
    out << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const auto descriptors_at_start = testing::open_descriptors();
    std::vector<std::string> args(argv, argv + argc);
    platform::sim::ScopedHost host;
    host->launches().launch_for_real(true);
    auto executable = platform::launch::executable_path();
    if (!executable) return 2;
    const auto version = read_version(*executable);
    std::optional<testing::InheritableListener> connection;
    if (version == "1.2.3") {
        connection.emplace();
    } else if (!testing::write_descriptors(env(testing::kDescriptorReportVariable), descriptors_at_start)) {
        return 2;
    }

    shell::Context context;
    context.package = {"Tandrel", version, "com.tandrel.desktop.updatetest", "tandrel-desktop"};
    context.updater.endpoints = {env("TANDREL_UPDATE_CHILD_ENDPOINT")};
    context.updater.pubkey = env("TANDREL_UPDATE_CHILD_PUBKEY");

    auto owned = std::make_unique<shell::headless::HeadlessBackend>();
    auto* backend = owned.get();
    shell::Builder builder;
    builder.args(args)
        .single_instance([](const shell::AppHandle&, std::vector<std::string>, std::string) {},
                         std::filesystem::path(env("TANDREL_UPDATE_CHILD_RUNTIME_DIR")))
        .setup([](const shell::AppHandle& app) -> Result<void> {
            auto tray = ui::TrayState::install(app, ui::TrayView::Idle{});
            if (!tray) return tray.error();
            app.manage(*tray);
            app.manage(std::make_shared<upload::active::ActiveUploads>());
            app.manage(std::make_shared<updates::PendingUpdate>());
            return ok();
        });
    auto built = builder.build(std::move(context), std::move(owned));
    if (!built) {
        std::fprintf(stderr, "could not build the app: %s\n", built.error().message.c_str());
        return 2;
    }
    std::optional<shell::App> app(std::move(*built));
    if (app->handed_over()) {
        report("started " + version + " none handed-over");
        return 0;
    }
    auto started = app->start({});
    if (!started) return 2;
    auto handle = app->handle();
    const auto reveal = updates::background_relaunch(handle);
    const bool primary = handle.single_instance_socket().has_value();
    report("started " + version + " " +
           (reveal == ui::main_window::Reveal::Hidden ? "hidden" : reveal == ui::main_window::Reveal::Behind ? "behind" : "none") + " " +
           (primary ? "primary" : "unguarded"));
    if (version != "1.2.3") return 0;  // the new release has come back: done

    if (env("TANDREL_UPDATE_CHILD_MODE") == "user") {
        updates::check(handle);
    } else {
        auto pass = [](shell::AppHandle app) -> boost::asio::awaitable<void> {
            runtime::Instant next = app.runtime().clock()->now();
            co_await updates::tick(app, next);
        };
        handle.runtime().spawn_detached(pass(handle));
    }
    backend->pump_until([&] { return app->exit_code().has_value(); }, std::chrono::seconds(60));
    const auto restart = backend->restarted_with();
    const int code = app->exit_code().value_or(3);
    app.reset();
    if (restart) {
        // The shell's plain restart: this program again, from where it was started, with the same arguments.
        auto error = platform::launch::exec_program(*executable, *restart);
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 4;
    }
    return code;
}
