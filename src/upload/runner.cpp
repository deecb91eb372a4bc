#include "upload/runner.hpp"

#include "atomic_json/atomic_json.hpp"
#include "runtime/time.hpp"
#include "upload/journal.hpp"
#include "upload/resume.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace tandrel::upload::runner {

using uploader::UploadOutcome;

namespace {

// A journal write killed between making its temporary sibling and renaming it leaves the sibling behind.
// Only the holder of a recording's claim writes its journal, so a sibling whose recording nobody else
// claims is such a leftover; one being written now belongs to a claimed recording and stays.
void remove_leftover_temporaries(const std::filesystem::path& folder, active::ActiveUploads& active) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        const std::filesystem::path& path = entries->path();
        const std::optional<std::filesystem::path> target = atomic_json::temporary_target(path);
        if (!target || target->extension() != ".json") continue;
        Result<Uuid> id = Uuid::parse_hyphenated(target->stem().string());
        if (!id || journal::journal_path(folder, *id) != *target) continue;
        std::error_code kind_error;
        if (!entries->is_regular_file(kind_error)) continue;
        std::optional<active::ClaimGuard> claim = active.try_claim(*id);
        if (!claim) continue;
        std::error_code removal;
        if (!std::filesystem::remove(path, removal) && removal) {
            diagnostics::write("could not remove {}: {}", path.string(), removal.message());
        }
    }
}

// A pass that throws is written down; the runner and the program go on. `services` is the caller's, which
// awaits the pass.
boost::asio::awaitable<void> pass_guarded(const std::function<PassServices()>& services) {
    try {
        PassServices current = services();
        co_await run_pass(std::move(current));
    } catch (const std::exception& e) {
        diagnostics::write("resume pass failed: {}", e.what());
    }
}

}  // namespace

boost::asio::awaitable<PassReport> run_pass(PassServices services, uploader::UploadPolicy policy) {
    PassReport report;
    std::optional<runtime::Permit> permit = services.gate->try_enter();
    if (!permit) co_return report;  // another pass runs: this one changes nothing, not even the tray
    report.ran = true;
    if (!services.recordings_dir) co_return report;
    const std::filesystem::path folder = *services.recordings_dir;
    auto settle = [&] {
        if (services.settle_tray) services.settle_tray(folder);
    };
    if (!services.tokens->load()) {
        settle();
        co_return report;
    }
    remove_leftover_temporaries(folder, *services.active);

    for (auto& [path, listed] : journal::load_all(folder)) {
        if (listed.state.is_failed()) continue;  // given up for good; only the user removes it
        std::optional<active::ClaimGuard> claim = services.active->try_claim(listed.client_start_id);
        if (!claim) continue;  // the live recording or another task owns it
        std::optional<UploadOutcome> outcome = co_await resume::resume_recording(path, policy, services.api);
        if (!outcome) continue;
        diagnostics::write("resume of {}: {}", listed.client_start_id.to_string(), outcome->debug_text());
        report.outcomes.emplace_back(listed.client_start_id, std::move(*outcome));
    }
    settle();
    co_return report;
}

boost::asio::awaitable<void> run_periodically(std::function<PassServices()> services) {
    auto passes = runtime::interval(PASS_EVERY);
    for (;;) {
        co_await passes.tick();
        co_await pass_guarded(services);
    }
}

std::optional<std::filesystem::path> recordings_dir(const shell::AppHandle& app) {
    Result<std::filesystem::path> data = app.app_data_dir();
    if (!data) return std::nullopt;
    return *data / "recordings";
}

PassServices services_of(const shell::AppHandle& app) {
    PassServices services;
    services.recordings_dir = recordings_dir(app);
    services.api = app.shared_state<auth::api::ApiClient>();
    services.tokens = app.shared_state<auth::tokens::TokenStore>();
    services.active = app.shared_state<active::ActiveUploads>();
    services.gate = app.shared_state<PassGate>();
    // Registered by the recording engine at set-up; a program without it is broken, not quietly different.
    if (auto tray = app.shared_state<TraySettling>(); tray->settle) {
        services.settle_tray = [app, settle = tray->settle](const std::filesystem::path& folder) { settle(app, folder); };
    }
    return services;
}

boost::asio::awaitable<void> run_pass(shell::AppHandle app) {
    // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
    const std::function<PassServices()> services = [app] { return services_of(app); };
    co_await pass_guarded(services);
}

boost::asio::awaitable<void> start(shell::AppHandle app) {
    auto services = [app] { return services_of(app); };
    co_await run_periodically(services);
}

boost::asio::awaitable<void> run_now(shell::AppHandle app) { co_await run_pass(std::move(app)); }

}  // namespace tandrel::upload::runner
