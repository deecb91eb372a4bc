#pragma once

// The background runner that finishes the uploads earlier runs left behind (a quit or a crash while
// recording or uploading, a lost network, a signed-out user), and the resume pass it runs.
//
//   app.runtime().spawn_detached(runner::start(app));   // a pass at once, then every 300 s, never overlapping
//   app.runtime().spawn_detached(runner::run_now(app)); // one more pass, after a sign-in
//
// A pass walks the recordings folder's journals oldest first, one recording at a time, and skips every
// recording another task owns: the live recording's session holds its claim until its upload task has
// ended, so a pass never uploads or deletes a file that is still being written. After a pass the tray is
// settled through the TraySettling state, which must be registered (a pass without it stops the program as
// any missing managed state does).
//
// A pass also removes the temporary siblings a killed journal write left beside unclaimed recordings. An
// exception escaping a pass is written as "resume pass failed: {what}"; the runner goes on with the next.

#include "auth/api_client.hpp"
#include "auth/tokens.hpp"
#include "common/uuid.hpp"
#include "shell/app.hpp"
#include "upload/active.hpp"
#include "upload/outcome.hpp"
#include "upload/pass_gate.hpp"
#include "upload/policy.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel::upload::runner {

inline constexpr std::chrono::seconds PASS_EVERY{300};

// The managed state through which a pass brings the tray up to date (signed-out view, finishing view
// back to idle, "Show failed recordings"); the recording engine registers it at set-up.
struct TraySettling {
    std::function<void(const shell::AppHandle& app, const std::filesystem::path& recordings_dir)> settle;
};

// What one pass works with.
struct PassServices {
    std::optional<std::filesystem::path> recordings_dir;
    std::shared_ptr<auth::api::ApiClient> api;
    std::shared_ptr<auth::tokens::TokenStore> tokens;
    std::shared_ptr<active::ActiveUploads> active;
    std::shared_ptr<PassGate> gate;
    std::function<void(const std::filesystem::path& recordings_dir)> settle_tray;  // may be empty
};

struct PassReport {
    bool ran = false;  // false when another pass held the gate
    std::vector<std::pair<Uuid, uploader::UploadOutcome>> outcomes;  // in the order handled
};

// One pass; every recording's line "resume of {id}: {outcome}" is written as it ends.
boost::asio::awaitable<PassReport> run_pass(PassServices services,
                                            uploader::UploadPolicy policy = uploader::UploadPolicy::standard());

// Passes for ever: one at once, then each PASS_EVERY after the previous start, or right after a pass that
// ran longer; `services` is asked afresh before each pass.
boost::asio::awaitable<void> run_periodically(std::function<PassServices()> services);

// The application data folder joined with "recordings"; none when the shell cannot resolve it.
std::optional<std::filesystem::path> recordings_dir(const shell::AppHandle& app);

// The pass's services from the application's managed states (ApiClient, TokenStore, ActiveUploads,
// PassGate, TraySettling).
PassServices services_of(const shell::AppHandle& app);

boost::asio::awaitable<void> run_pass(shell::AppHandle app);
boost::asio::awaitable<void> start(shell::AppHandle app);
boost::asio::awaitable<void> run_now(shell::AppHandle app);

}  // namespace tandrel::upload::runner
