/*
 * Replaces the bundle with the kept release and then ends this process in favour of a new one. The
 * install runs on a blocking thread while the coroutine holds the recording flag. After a success
 * the coroutine parks instead of returning, so the flag and the caller's lock stay held until the
 * process is gone. The last functions read the relaunch switch back in the new instance.
 */
#include "updates/install.hpp"

#include "diagnostics/diagnostics.hpp"
#include "platform/launch.hpp"
#include "recorder/recording_flag.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "updates/bundle.hpp"
#include "updates/find.hpp"
#include "updates/tray_state.hpp"

namespace tandrel::updates {
namespace {

// Waits until the process ends: what follows a restart that has been asked for.
boost::asio::awaitable<void> park() {
    // The sending half stays in a named variable for the whole wait, and nothing is ever sent
    // through it.
    auto [never_sent, receiver] = runtime::oneshot<bool>();
    (void)co_await receiver.recv();
}

Result<void> install(const shell::AppHandle& app, const Pending& kept) {
    auto bundle = bundle_path();
    if (!bundle) return fail("the program does not run from an application bundle");
    auto updater = make_updater(app);
    if (!updater) return std::move(updater).error();
    static const std::string no_archive;
    // Both arms are const strings that outlive the call, so the choice copies no archive; a
    // temporary in place of the static would force a copy.
    return updater->install(kept.update, kept.bytes ? *kept.bytes : no_archive, *bundle);
}

}  // namespace

boost::asio::awaitable<NotInstalled> install_and_restart(const shell::AppHandle& app, Pending& kept,
                                                         std::optional<ui::main_window::Reveal> reveal) {
    // Claimed before the tray or the bundle is touched, so a refusal leaves both as they were.
    auto flag = recorder::RecordingFlagGuard::claim(recorder::shared_recording_flag(app));
    if (!flag) co_return NotInstalled::Refused;
    set(app, ui::UpdateState::Installing{kept.update.version});

    // The job gets a pointer so that the archive is not copied. It stays valid because this
    // coroutine waits for the job while the caller keeps the release.
    const Pending* release = &kept;
    auto job = [app, release] { return install(app, *release); };
    auto installed = co_await runtime::spawn_blocking(std::move(job));
    if (!installed) {
        diagnostics::write("updates: installing failed: {}", installed.error());
        set(app, ui::UpdateState::Idle{});
        co_return NotInstalled::Failed;  // the guard gives the flag back
    }
    if (!reveal) {
        app.restart();
        co_await park();
    } else {
        co_await restart_in_background(app, *reveal);
    }
    co_return NotInstalled::Failed;  // not reached: the process ends while parked
}

boost::asio::awaitable<void> restart_in_background(const shell::AppHandle& app, ui::main_window::Reveal reveal) {
    auto scheduled = app.run_on_main_thread([app, reveal] { relaunch_behind(app, reveal); });
    if (!scheduled) {
        diagnostics::write("updates: could not relaunch: {}", scheduled.error());
        app.restart();
    }
    // Scheduling returns before the relaunch has run, so the wait is needed in either case.
    co_await park();
}

void relaunch_behind(const shell::AppHandle& app, ui::main_window::Reveal reveal) {
    auto bundle = bundle_path();
    if (!bundle) {
        app.restart();
        return;
    }
    // The clean-up comes before the new instance starts, and this process exits only once that
    // start has succeeded; otherwise the plain restart takes over.
    app.cleanup_before_exit();
    app.remove_single_instance_socket();
    const std::string relaunch_switch(reveal == ui::main_window::Reveal::Behind ? RELAUNCH_BEHIND_SWITCH : RELAUNCH_HIDDEN_SWITCH);
    auto opened = platform::launch::open_application(*bundle, {relaunch_switch});
    if (!opened) {
        diagnostics::write("updates: could not relaunch: {}", opened.error());
        app.restart();
        return;
    }
    app.exit(0);
}

std::optional<ui::main_window::Reveal> background_relaunch(const std::vector<std::string>& args) {
    // The first switch found wins: with hidden followed by behind the answer is Hidden. An empty
    // list gives none.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == RELAUNCH_HIDDEN_SWITCH) return ui::main_window::Reveal::Hidden;
        if (args[i] == RELAUNCH_BEHIND_SWITCH) return ui::main_window::Reveal::Behind;
    }
    return std::nullopt;
}

std::optional<ui::main_window::Reveal> background_relaunch(const shell::AppHandle& app) { return background_relaunch(app.args()); }

}  // namespace tandrel::updates
