#pragma once

// A headless program with the tray and the meeting prompt installed, on a virtual clock shared with the
// simulated host, and the page commands of the prompt dispatched as the program dispatches them.

#include "auth/memory_token_store.hpp"
#include "config/context.hpp"
#include "platform/sim/host.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "testing/temp_dir.hpp"
#include "ui/prompt_commands.hpp"
#include "ui/prompt_state.hpp"
#include "ui/tray.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::ui::testing {

struct PromptAppOptions {
    bool signed_in = true;
    TrayView first_view = TrayView::Idle{};
    // Keeps the detection thread running (the whole-road tests); unit tests step the tick by hand.
    bool detection = false;
};

class PromptApp {
public:
    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    platform::sim::ScopedHost host{clock};
    tandrel::testing::TempDir home;
    std::shared_ptr<auth::tokens::MemoryTokenStore> tokens = std::make_shared<auth::tokens::MemoryTokenStore>();
    shell::headless::HeadlessBackend* backend = nullptr;
    std::optional<shell::App> app;

    explicit PromptApp(PromptAppOptions options = {}) {
        if (options.signed_in) (void)tokens->save({"access", "refresh"});
        shell::headless::Options backend_options;
        backend_options.data_home = home.path();
        auto owned = std::make_unique<shell::headless::HeadlessBackend>(std::move(backend_options));
        backend = owned.get();
        auto context = config::generated_context();
        EXPECT_TRUE(context.has_value());
        shell::Builder builder;
        builder.args({"tandrel"})
            .runtime(std::make_shared<runtime::Runtime>(clock, runtime::RuntimeOptions{1, 1}))
            .invoke_handler([](const shell::AppHandle& handle, shell::PageCall& call) {
                return handle_prompt_command(handle, call);
            })
            .setup([options, tokens = tokens](const shell::AppHandle& handle) -> Result<void> {
                handle.manage(std::shared_ptr<auth::tokens::TokenStore>(tokens));
                auto tray = TrayState::install(handle, options.first_view);
                if (!tray) return tray.error();
                handle.manage(*tray);
                auto prompt = PromptState::install(handle);
                if (!prompt) return prompt;
                if (!options.detection) handle.state<PromptState>().stop_detection();
                return ok();
            });
        auto built = builder.build(std::move(*context), std::move(owned));
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
        app.emplace(std::move(*built));
        auto started = app->start({});
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
        backend->pump();
    }

    ~PromptApp() {
        if (app) handle().state<PromptState>().stop_detection();
    }

    shell::AppHandle handle() const { return app->handle(); }
    PromptState& prompt() const { return handle().state<PromptState>(); }
    TrayState& tray() const { return handle().state<TrayState>(); }
    std::shared_ptr<shell::headless::HeadlessWindow> panel() const { return backend->headless_window("prompt"); }

    // The page of the panel calls a command; answers what the page's promise settles with.
    shell::PageAnswer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto answer = backend->invoke("prompt", command, std::move(args));
        backend->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answer.get();
    }

    // The events the panel's page was sent, as "name payload" lines.
    std::vector<std::string> page_events() const {
        std::vector<std::string> out;
        for (const auto& event : panel()->events()) out.push_back(event.event + " " + event.payload.dump());
        return out;
    }
};

}  // namespace tandrel::ui::testing
