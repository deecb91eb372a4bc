#pragma once

// A headless program with the tray, the meeting prompt and the update policy, on a virtual clock shared
// with the simulated host and the local service, whose data host publishes releases signed at test time by
// the minisign tool. The program runs from a temporary bundle "Tandrel.app" (the simulated host reports its
// program there), so installs replace that folder.

#include "auth/memory_token_store.hpp"
#include "config/context.hpp"
#include "local_service/local_service.hpp"
#include "platform/sim/host.hpp"
#include "release_kit.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "testing/temp_dir.hpp"
#include "ui/prompt_state.hpp"
#include "ui/tray.hpp"
#include "updater/manifest.hpp"
#include "updates/check.hpp"
#include "updates/pending.hpp"
#include "updates/tray_state.hpp"
#include "updates/watch.hpp"
#include "upload/active.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::updates::testing {

// "Idle", "Checking", "UpToDate", "UpToDate(just checked)", "Available(1.3.0)", "Installing(1.3.0)".
inline std::string describe(const ui::UpdateState& state) {
    using S = ui::UpdateState;
    if (state.is<S::Idle>()) return "Idle";
    if (state.is<S::Checking>()) return "Checking";
    if (auto* u = std::get_if<S::UpToDate>(&state.value)) return u->just_checked ? "UpToDate(just checked)" : "UpToDate";
    if (auto* a = std::get_if<S::Available>(&state.value)) return "Available(" + a->version + ")";
    if (auto* i = std::get_if<S::Installing>(&state.value)) return "Installing(" + i->version + ")";
    return "?";
}

struct UpdateAppOptions {
    bool watch = true;       // start the background loop (else only the managed state is registered)
    bool detection = false;  // keep the prompt's detection thread running
    std::string version = "1.2.3";
};

class UpdateApp {
public:
    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    platform::sim::ScopedHost host{clock};
    tandrel::testing::TempDir home;
    tandrel::testing::TempDir install_dir;
    std::filesystem::path bundle = install_dir / "Tandrel.app";
    std::optional<updater::testing::SigningKey> key;
    std::optional<local_service::LocalService> service;
    std::shared_ptr<auth::tokens::MemoryTokenStore> tokens = std::make_shared<auth::tokens::MemoryTokenStore>();
    shell::headless::HeadlessBackend* backend = nullptr;
    std::optional<shell::App> app;

    explicit UpdateApp(UpdateAppOptions options = {}) {
        key.emplace();
        local_service::ServiceOptions service_options;
        service_options.clock = clock;
        service.emplace(std::move(service_options));
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        updater::testing::write_file(bundle / "Contents/MacOS/Tandrel", "program " + options.version);
        host->launches().set_executable(bundle / "Contents/MacOS/Tandrel");
        (void)tokens->save({"access", "refresh"});

        shell::headless::Options backend_options;
        backend_options.data_home = home.path();
        auto owned = std::make_unique<shell::headless::HeadlessBackend>(std::move(backend_options));
        backend = owned.get();
        auto context = config::generated_context();
        EXPECT_TRUE(context.has_value());
        context->package.version = options.version;
        context->updater.endpoints = {service->update_manifest_url()};
        context->updater.pubkey = key->public_key();
        shell::Builder builder;
        builder.args({"tandrel"})
            .runtime(std::make_shared<runtime::Runtime>(clock, runtime::RuntimeOptions{1, 1}))
            .setup([options, tokens = tokens](const shell::AppHandle& handle) -> Result<void> {
                handle.manage(std::shared_ptr<auth::tokens::TokenStore>(tokens));
                auto tray = ui::TrayState::install(handle, ui::TrayView::Idle{});
                if (!tray) return tray.error();
                handle.manage(*tray);
                handle.manage(std::make_shared<upload::active::ActiveUploads>());
                ui::TrayActions actions;
                actions.check_updates = [](const shell::AppHandle& a) { updates::check(a); };
                handle.manage(std::move(actions));
                auto prompt = ui::PromptState::install(handle);
                if (!prompt) return prompt;
                if (!options.detection) handle.state<ui::PromptState>().stop_detection();
                if (options.watch) {
                    updates::watch(handle);
                } else {
                    handle.manage(std::make_shared<PendingUpdate>());
                }
                return ok();
            });
        auto built = builder.build(std::move(*context), std::move(owned));
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
        app.emplace(std::move(*built));
        auto started = app->start({});
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
        backend->pump();
    }

    ~UpdateApp() {
        if (app) handle().state<ui::PromptState>().stop_detection();
    }

    shell::AppHandle handle() const { return app->handle(); }
    ui::TrayState& tray() const { return handle().state<ui::TrayState>(); }
    std::string updates() const { return describe(tray().updates()); }

    // Publishes a signed release of `version` (its program's bytes name the version); answers the archive.
    std::string publish(const std::string& version, std::optional<std::string> trusted_comment = std::nullopt) {
        return publish_as(version, version, std::move(trusted_comment));
    }

    // Publishes the signed release of `version` under the manifest's version `offered`, as whoever controls
    // the manifest but not the signing key can.
    std::string publish_as(const std::string& offered, const std::string& version,
                           std::optional<std::string> trusted_comment = std::nullopt) {
        auto archive = updater::testing::bundle_archive(
            "Tandrel.app", {{"Contents/MacOS/Tandrel", "program " + version}, {"Contents/version", version}});
        updater::testing::SignOptions sign;
        if (trusted_comment) sign.trusted_comment = *trusted_comment;
        auto signature = key->sign(archive, sign);
        auto url = service->publish_update_archive("Tandrel-" + version + ".app.tar.gz", archive);
        nlohmann::json manifest = {
            {"version", offered},
            {"notes", "Release " + offered},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{std::string(updater::platform_key()), {{"url", url}, {"signature", signature}}}}}};
        service->publish_update_manifest(manifest.dump());
        return archive;
    }

    // Moves virtual time on another thread while this one serves the main thread.
    void advance(runtime::Duration duration) {
        std::atomic<bool> finished{false};
        std::thread advancer([&] {
            clock->advance(duration);
            finished = true;
        });
        backend->pump_until([&] { return finished.load(); }, std::chrono::seconds(60));
        advancer.join();
        backend->pump();
    }

    // Serves the main thread until no update work runs: no user's check or install shown, the update lock
    // free and the service quiet.
    bool settle() {
        const bool settled = backend->pump_until([&] {
            if (updates::is_manual(tray().updates())) return false;
            if (service->busy_exchanges() != 0 || service->held_exchanges() != 0) return false;
            return handle().state<PendingUpdate>().try_lock().has_value();
        });
        // A check posts its dialog to the main thread before it lets go of the lock, so the lock can be free
        // while the dialog still waits in the queue: run it.
        backend->pump();
        return settled;
    }

    // Both in one: a step of virtual time and what it set off.
    void pass(runtime::Duration duration) {
        advance(duration);
        EXPECT_TRUE(settle());
    }

    std::vector<std::string> dialogs() const {
        std::vector<std::string> out;
        for (const auto& d : backend->dialogs()) out.push_back(d.dialog.title + ": " + d.dialog.message);
        return out;
    }
    std::size_t manifest_requests() const { return service->count(local_service::Route::UpdateManifest); }
    std::size_t archive_requests() const { return service->count(local_service::Route::UpdateArchive); }
    std::vector<std::string> menu() const {
        std::vector<std::string> out;
        for (const auto& item : backend->headless_tray("main")->menu().items) {
            if (item.kind == shell::MenuItem::Kind::Item) out.push_back((item.enabled ? "item " : "label ") + item.text);
        }
        return out;
    }
};

}  // namespace tandrel::updates::testing
