/*
 * Runs a user's check from the tray click to the restart. The click only marks the tray and spawns
 * a task; the task takes the update lock and keeps it through the search, the download and the
 * install. Each way out that leaves the program running also moves the tray off its busy state,
 * since that state blocks the next click.
 */
#include "updates/check.hpp"

#include "diagnostics/diagnostics.hpp"
#include "recorder/recording_flag.hpp"
#include "runtime/runtime.hpp"
#include "ui/tray.hpp"
#include "updates/find.hpp"
#include "updates/install.hpp"
#include "updates/tray_state.hpp"

#include <exception>

namespace tandrel::updates {

void check(const shell::AppHandle& app) {
    if (is_manual(app.state<ui::TrayState>().updates())) return;
    set(app, ui::UpdateState::Checking{});
    // The task outlives this call, which is why check_task takes its own copy of the handle.
    app.runtime().spawn_detached(check_task(app));
}

boost::asio::awaitable<void> check_task(shell::AppHandle app) {
    try {
        auto held = co_await app.state<PendingUpdate>().lock();
        auto& kept = held.kept();
        auto found = co_await find(app);
        if (!found) {
            diagnostics::write("updates: checking failed: {}", found.error());
            // A failed check does not discard a release found earlier; it is offered again.
            if (kept) {
                set(app, ui::UpdateState::Available{kept->update.version});
            } else {
                set(app, ui::UpdateState::Idle{});
            }
            tell(app, std::string(CHECK_FAILED_TEXT));
        } else if (!*found) {
            kept.reset();
            set(app, ui::UpdateState::UpToDate{true});
        } else {
            // After this call kept holds a release, as install_now requires, possibly with an
            // archive that is already downloaded.
            keep_release(kept, std::move(**found));
            co_await install_now(app, kept);
        }
    } catch (const std::exception& e) {
        diagnostics::write("updates: checking failed: {}", e.what());
        set(app, ui::UpdateState::Idle{});
    }
}

boost::asio::awaitable<void> install_now(const shell::AppHandle& app, std::optional<Pending>& kept) {
    const std::string version = kept->update.version;
    // This early look only saves a pointless download. The binding test is the claim in
    // install_and_restart.
    if (recorder::shared_recording_flag(app)->is_held()) {
        tell(app, std::string(AFTER_RECORDING_TEXT));
        set(app, ui::UpdateState::Available{version});
        co_return;
    }
    set(app, ui::UpdateState::Installing{version});
    auto downloaded = co_await kept->download_once(app);
    if (!downloaded) {
        diagnostics::write("updates: downloading failed: {}", downloaded.error());
        kept.reset();
        set(app, ui::UpdateState::Idle{});
        tell(app, std::string(INSTALL_FAILED_TEXT));
        co_return;
    }
    auto outcome = co_await install_and_restart(app, *kept, std::nullopt);
    // A recording began during the download. The release stays kept with its archive, so a later
    // attempt need not download it again.
    if (outcome == NotInstalled::Refused) {
        tell(app, std::string(AFTER_RECORDING_TEXT));
        set(app, ui::UpdateState::Available{version});
    } else {
        // The tray is already idle here, set by install_and_restart.
        kept.reset();
        tell(app, std::string(INSTALL_FAILED_TEXT));
    }
}

}  // namespace tandrel::updates
