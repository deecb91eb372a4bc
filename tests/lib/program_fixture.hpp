#pragma once

// The program's own set-up, dispatcher and run-event hook on a headless shell, a virtual clock and the
// simulated host: what `tandrel` runs, started on the test thread.

#include "auth/memory_token_store.hpp"
#include "config/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run_events.hpp"
#include "lib/setup.hpp"
#include "platform/sim/host.hpp"
#include "recorder/quit.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tandrel::lib::testing {

struct ProgramOptions {
    bool signed_in = false;
    shell::headless::Options shell;
    std::vector<std::string> args = {"tandrel"};
    std::string api_base_url = "http://127.0.0.1:9/api";
    // Where the update checks look; nothing answers there.
    std::string update_manifest_url = "http://127.0.0.1:9/desktop/latest.json";
};

class Program {
public:
    explicit Program(ProgramOptions options = {})
        : clock_(runtime::VirtualClock::create()), host_(clock_) {
        recorder::POWER_OFF_PENDING = false;
        recorder::QUIT_DIALOG_OPEN = false;
        tokens = options.signed_in ? std::make_shared<auth::tokens::MemoryTokenStore>(auth::tokens::Tokens{"access", "refresh"})
                                   : std::make_shared<auth::tokens::MemoryTokenStore>();
        auto backend = std::make_unique<shell::headless::HeadlessBackend>([&] {
            auto shell = options.shell;
            if (!shell.data_home) shell.data_home = home_.path();
            return shell;
        }());
        backend_ = backend.get();
        auto context = config::generated_context();
        EXPECT_TRUE(context.has_value());
        context->updater.endpoints = {options.update_manifest_url};
        Foundation foundation{tokens, options.api_base_url};
        shell::Builder builder;
        builder.args(options.args)
            .invoke_handler(invoke_handler)
            .setup([foundation](const shell::AppHandle& app) { return setup_with(app, foundation); })
            .runtime(std::make_shared<runtime::Runtime>(clock_, runtime::RuntimeOptions{1, 1}));
        auto built = builder.build(std::move(*context), std::move(backend));
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
        app_.emplace(std::move(*built));
        started = app_->start(on_run_event);
        backend_->pump();
    }

    // The program ends through its own exit, which nothing holds back (a test may leave a recording live).
    ~Program() {
        app_->handle().exit(0);
        backend_->pump();
    }

    shell::AppHandle app() const { return app_->handle(); }
    shell::headless::HeadlessBackend& backend() const { return *backend_; }
    platform::sim::Host& host() const { return *host_; }
    const std::shared_ptr<runtime::VirtualClock>& clock() const { return clock_; }

    // A page call from the window's own page (or the given one), answered once the loop has run it.
    shell::PageAnswer call(const std::string& window, const std::string& command,
                           nlohmann::json args = nlohmann::json::object(),
                           std::optional<shell::PageOrigin> origin = std::nullopt) {
        auto answer = backend_->invoke(window, command, std::move(args), std::move(origin));
        backend_->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answer.get();
    }

    std::shared_ptr<auth::tokens::MemoryTokenStore> tokens;
    std::optional<Result<void>> started;

private:
    tandrel::testing::TempDir home_;
    std::shared_ptr<runtime::VirtualClock> clock_;
    platform::sim::ScopedHost host_;
    shell::headless::HeadlessBackend* backend_ = nullptr;
    std::optional<shell::App> app_;
};

}  // namespace tandrel::lib::testing
