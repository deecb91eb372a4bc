/*
 * Runs the background side of updating: after a first delay, one pass per interval for the life of
 * the program. A pass checks for a release only when the next check is due, but tries to install a
 * kept one every time, so a release found while the user was busy goes in on a later pass. The
 * time of the next check lives in the loop and is moved by the passes.
 */
#include "updates/watch.hpp"

#include "diagnostics/diagnostics.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "ui/main_window.hpp"
#include "ui/tray.hpp"
#include "updates/bundle.hpp"
#include "updates/find.hpp"
#include "updates/install.hpp"
#include "updates/pending.hpp"
#include "updates/restart_policy.hpp"
#include "updates/tray_state.hpp"

#include <exception>

namespace tandrel::updates {
namespace {

runtime::Instant now(const shell::AppHandle& app) { return app.runtime().clock()->now(); }

}  // namespace

void watch(const shell::AppHandle& app) {
    (void)app.manage(std::make_shared<PendingUpdate>());
    // The task looks up PendingUpdate, so the state is registered before the task is spawned.
    app.runtime().spawn_detached(watch_task(app));
}

boost::asio::awaitable<void> watch_task(shell::AppHandle app) {
    co_await runtime::sleep(FIRST_CHECK_DELAY);
    runtime::Instant next = now(app);
    for (;;) {
        try {
            co_await tick(app, next);
        } catch (const std::exception& e) {
            // An exception ends only this pass; the loop goes on after the usual sleep.
            diagnostics::write("updates: the background pass failed: {}", e.what());
        }
        co_await runtime::sleep(PASS_INTERVAL);
    }
}

boost::asio::awaitable<void> tick(const shell::AppHandle& app, runtime::Instant& next) {
    auto held = app.state<PendingUpdate>().try_lock();
    if (!held) co_return;
    // Holding the lock is not enough: a click marks the tray before its task asks for the lock,
    // and this pass then makes way for it.
    if (is_manual(app.state<ui::TrayState>().updates())) co_return;
    auto& kept = held->kept();

    if (now(app) >= next) {
        // Moved before the request, so a check that fails or throws also waits the full interval.
        next = now(app) + CHECK_INTERVAL;
        auto found = co_await find(app);
        if (!found) {
            diagnostics::write("updates: the background check failed: {}", found.error());
        } else if (!*found) {
            kept.reset();
            set_unless_manual(app, ui::UpdateState::UpToDate{false});
        } else {
            // The version is read before the next line moves the release away.
            set_unless_manual(app, ui::UpdateState::Available{(*found)->version});
            keep_release(kept, std::move(**found));
        }
    }

    if (kept && can_replace_bundle_silently() && may_restart_now(app)) {
        auto downloaded = co_await kept->download_once(app);
        if (!downloaded) {
            diagnostics::write("updates: the background download failed: {}", downloaded.error());
            kept.reset();
            // With the release dropped, nothing is downloaded until a new check finds it again;
            // this sets when that check is due.
            next = now(app) + RETRY_AFTER_FAILED_DOWNLOAD;
        } else if (may_restart_now(app)) {
            const auto reveal = ui::main_window::is_visible(app) ? ui::main_window::Reveal::Behind : ui::main_window::Reveal::Hidden;
            auto outcome = co_await install_and_restart(app, *kept, reveal);
            // A refusal keeps the release and its archive for the next pass; only a failed install
            // drops them.
            if (outcome == NotInstalled::Failed) kept.reset();
        }
    }
}

}  // namespace tandrel::updates
