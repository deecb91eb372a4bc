#pragma once

// A headless program with what the main window, the nub, the docking and the sign-in need: the session
// store, the service client (on the local service when one is given), the tray, the upload pass's states,
// the docking state, the nub panel and the interface the sign-in reports to; the main window's and the
// nub's page commands are dispatched as the program dispatches them. Runs on a virtual clock shared with the
// simulated host, whose window server keeps the native windows' AppKit state.

#include "auth/api_client.hpp"
#include "auth/memory_token_store.hpp"
#include "auth/sign_in.hpp"
#include "config/context.hpp"
#include "diagnostics/capture.hpp"
#include "http/client.hpp"
#include "platform/sim/host.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "testing/temp_dir.hpp"
#include "ui/dock.hpp"
#include "ui/main_window.hpp"
#include "ui/nub.hpp"
#include "ui/session_desktop.hpp"
#include "ui/tray.hpp"
#include "upload/active.hpp"
#include "upload/pass_gate.hpp"
#include "upload/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::ui::testing {

struct DesktopAppOptions {
    bool signed_in = false;
    TrayView first_view = TrayView::SignedOut{};
    std::string api_base = "http://127.0.0.1:9/api";
    shell::headless::Options backend = {};
    bool nub = true;
};

// Sets TANDREL_WEBAPP_URL for the life of the object (unset: the built-in address).
class ScopedWebappUrl {
public:
    explicit ScopedWebappUrl(std::optional<std::string> value) {
        if (const char* old = std::getenv("TANDREL_WEBAPP_URL")) old_ = old;
        if (value) {
            ::setenv("TANDREL_WEBAPP_URL", value->c_str(), 1);
        } else {
            ::unsetenv("TANDREL_WEBAPP_URL");
        }
    }
    ~ScopedWebappUrl() {
        if (old_) {
            ::setenv("TANDREL_WEBAPP_URL", old_->c_str(), 1);
        } else {
            ::unsetenv("TANDREL_WEBAPP_URL");
        }
    }

private:
    std::optional<std::string> old_;
};

class DesktopApp {
public:
    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    platform::sim::ScopedHost host{clock};
    tandrel::testing::TempDir home;
    std::shared_ptr<auth::tokens::MemoryTokenStore> tokens = std::make_shared<auth::tokens::MemoryTokenStore>();
    std::shared_ptr<http::Client> http = std::make_shared<http::Client>();
    shell::headless::HeadlessBackend* backend = nullptr;
    std::optional<shell::App> app;
    std::atomic<int> settled{0};  // upload passes that settled the tray

    explicit DesktopApp(DesktopAppOptions options = {}) {
        if (options.signed_in) (void)tokens->save({"access", "refresh"});
        auto backend_options = options.backend;
        backend_options.data_home = home.path();
        auto owned = std::make_unique<shell::headless::HeadlessBackend>(std::move(backend_options));
        backend = owned.get();
        auto context = config::generated_context();
        EXPECT_TRUE(context.has_value());
        shell::Builder builder;
        builder.args({"tandrel"})
            .runtime(std::make_shared<runtime::Runtime>(clock, runtime::RuntimeOptions{1, 1}))
            .invoke_handler([](const shell::AppHandle& handle, shell::PageCall& call) {
                return handle_session_command(handle, call) || nub::handle_nub_command(handle, call);
            })
            .setup([this, options](const shell::AppHandle& handle) -> Result<void> {
                handle.manage(std::shared_ptr<auth::tokens::TokenStore>(tokens));
                handle.manage(std::make_shared<auth::api::ApiClient>(options.api_base, tokens, http));
                auto tray = TrayState::install(handle, options.first_view);
                if (!tray) return tray.error();
                handle.manage(*tray);
                handle.manage(std::make_shared<upload::active::ActiveUploads>());
                handle.manage(std::make_shared<upload::runner::PassGate>());
                handle.manage(upload::runner::TraySettling{
                    [this](const shell::AppHandle&, const std::filesystem::path&) { ++settled; }});
                handle.manage(main_window_tray_actions());
                install_session_desktop(handle);
                dock::install(handle);
                if (options.nub) return nub::install(handle);
                return ok();
            });
        auto built = builder.build(std::move(*context), std::move(owned));
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
        app.emplace(std::move(*built));
        auto started = app->start({});
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
        backend->pump();
    }

    shell::AppHandle handle() const { return app->handle(); }
    TrayState& tray() const { return handle().state<TrayState>(); }
    std::shared_ptr<shell::headless::HeadlessWindow> window(std::string_view label) const {
        return backend->headless_window(label);
    }
    std::shared_ptr<shell::headless::HeadlessWindow> main() const { return window(main_window::MAIN_WINDOW); }
    // The AppKit state the host keeps for a window; a fresh one when no AppKit call reached it yet.
    platform::NativeWindowRecord record(const std::shared_ptr<shell::headless::HeadlessWindow>& of) const {
        return host->window_server().record(of->native_handle()).value_or(platform::NativeWindowRecord{});
    }

    shell::PageAnswer call(const std::string& window_label, const std::string& command,
                           nlohmann::json args = nlohmann::json::object(),
                           std::optional<shell::PageOrigin> origin = std::nullopt) {
        auto answer = backend->invoke(window_label, command, std::move(args), std::move(origin));
        backend->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answer.get();
    }

    // The addresses opened with the system, in order.
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        for (const auto& item : backend->opened()) out.push_back(item.target);
        return out;
    }

    // Runs the main thread's work and moves virtual time in `step`s while nothing is on its way to or from
    // a service (`quiet`), until `done` holds; false when a real-time limit passes first. Time moves on a
    // helper thread while this one (the main thread) goes on serving: the work that time wakes may wait
    // for the main thread before it settles.
    bool drive_until(const std::function<bool()>& done, std::chrono::nanoseconds step,
                     const std::function<bool()>& quiet = {}, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return done();
            backend->pump();
            if (done()) break;
            if (quiet && !quiet()) continue;
            auto moved = std::async(std::launch::async, [this, step] { clock->advance(step); });
            while (moved.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) backend->pump();
        }
        backend->pump();
        return true;
    }
};

}  // namespace tandrel::ui::testing
