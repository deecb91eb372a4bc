#include "program_fixture.hpp"

#include "auth/api_client.hpp"
#include "diagnostics/capture.hpp"
#include "live_transcript/bridge.hpp"
#include "recorder/collaborators.hpp"
#include "recorder/playback.hpp"
#include "recorder/recorder_state.hpp"
#include "ui/prompt_state.hpp"
#include "ui/tray.hpp"
#include "upload/active.hpp"
#include "upload/pass_gate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tandrel::lib {
namespace {

using testing::Program;
using testing::ProgramOptions;

// Which of the managed states are registered, by name.
std::set<std::string> registered(const shell::AppHandle& app) {
    std::set<std::string> out;
    auto note = [&](const char* name, bool present) {
        if (present) out.insert(name);
    };
    note("ApiClient", app.try_state<auth::api::ApiClient>() != nullptr);
    note("TokenStore", app.try_state<auth::tokens::TokenStore>() != nullptr);
    note("LiveTranscripts", app.try_state<live_transcript::bridge::LiveTranscripts>() != nullptr);
    note("LocalPlayback", app.try_state<recorder::playback::LocalPlayback>() != nullptr);
    note("TrayState", app.try_state<ui::TrayState>() != nullptr);
    note("ActiveUploads", app.try_state<upload::active::ActiveUploads>() != nullptr);
    note("PassGate", app.try_state<upload::runner::PassGate>() != nullptr);
    note("PromptState", app.try_state<ui::PromptState>() != nullptr);
    note("RecorderState", app.try_state<recorder::RecorderState>() != nullptr);
    note("TranscriptStarter", app.try_state<recorder::TranscriptStarter>() != nullptr);
    return out;
}

struct OrderCase {
    std::string name;
    std::set<std::string> refuse_trays;
    std::set<std::string> refuse_windows;
    bool sets_up = false;
    std::vector<std::string> windows;  // created, in order
    bool tray = false;
    std::set<std::string> states;
};

const std::set<std::string> kBeforeTray = {"ApiClient", "TokenStore", "LiveTranscripts", "LocalPlayback"};
std::set<std::string> with(std::set<std::string> base, std::initializer_list<const char*> more) {
    for (const char* m : more) base.insert(m);
    return base;
}

TEST(StartUp, EachStepRunsAfterTheOnesBeforeItAndAFailureEndsTheSetUpThere) {
    const auto all = with(kBeforeTray, {"TrayState", "ActiveUploads", "PassGate", "PromptState", "RecorderState",
                                        "TranscriptStarter"});
    const std::vector<OrderCase> cases = {
        {"the tray icon cannot be made", {"main"}, {}, false, {}, false, kBeforeTray},
        {"the prompt panel cannot be made", {}, {"prompt"}, false, {}, true,
         with(kBeforeTray, {"TrayState", "ActiveUploads", "PassGate", "PromptState"})},
        {"the main window cannot be made", {}, {"main"}, false, {"prompt"}, true, all},
        {"every step succeeds", {}, {}, true, {"prompt", "main"}, true, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics::Capture capture;
        ProgramOptions options;
        options.shell.refuse_trays = c.refuse_trays;
        options.shell.refuse_windows = c.refuse_windows;
        Program program(options);
        ASSERT_TRUE(program.started.has_value());
        EXPECT_EQ(program.started->has_value(), c.sets_up);
        EXPECT_EQ(program.backend().created_windows(), c.windows);
        EXPECT_EQ(program.backend().headless_tray("main") != nullptr, c.tray);
        auto states = registered(program.app());
        auto expected = c.states;
        if (c.refuse_windows.contains("prompt")) {
            // Its state may be registered before its panel is made; what matters is what came after.
            states.erase("PromptState");
            expected.erase("PromptState");
        }
        EXPECT_EQ(states, expected);
        if (!c.sets_up) {
            ASSERT_FALSE(capture.lines().empty());
            EXPECT_TRUE(capture.lines().back().starts_with("Failed to setup app: ")) << capture.text();
            EXPECT_EQ(program.backend().stopped(), true);
        }
    }
}

TEST(StartUp, TheTrayStartsSignedOutWithoutASessionAndIdleWithOne) {
    {
        Program program;
        EXPECT_TRUE(program.app().state<ui::TrayState>().view().is<ui::TrayView::SignedOut>());
    }
    {
        ProgramOptions options;
        options.signed_in = true;
        Program program(options);
        EXPECT_TRUE(program.app().state<ui::TrayState>().view().is<ui::TrayView::Idle>());
    }
}

TEST(StartUp, TheFirstUploadPassRunsRightAfterTheSetUp) {
    Program program;
    auto tray = program.backend().headless_tray("main");
    ASSERT_NE(tray, nullptr);
    // The first menu came with the icon; the pass settles the tray (a new menu) when it ends.
    // What is due now runs, and nothing later; the pass waits for the main thread, which pumps meanwhile.
    std::thread now([&] { program.clock()->advance(std::chrono::milliseconds(0)); });
    EXPECT_TRUE(program.backend().pump_until([&] { return tray->menu_changes() >= 1; }));
    now.join();
}

TEST(StartUp, RelaunchSwitches) {
    struct Row {
        std::vector<std::string> args;
        std::optional<Reveal> reveal;
    };
    const std::vector<Row> rows = {
        {{"tandrel"}, std::nullopt},
        {{"tandrel", "--relaunch-hidden"}, Reveal::Hidden},
        {{"tandrel", "--relaunch-behind"}, Reveal::Behind},
        {{"tandrel", "--relaunch-behind", "--relaunch-hidden"}, Reveal::Behind},
        {{"tandrel", "x", "--relaunch-hidden", "--relaunch-behind"}, Reveal::Hidden},
        {{"tandrel", "--relaunch-hiddenly"}, std::nullopt},
        {{"tandrel", "--relaunch"}, std::nullopt},
        {{"--relaunch-hidden"}, std::nullopt},  // the program path is not an argument
    };
    for (const auto& row : rows) EXPECT_EQ(relaunch_switch(row.args), row.reveal) << nlohmann::json(row.args).dump();
}

TEST(StartUp, AHiddenLaunchKeepsTheWindowHiddenUntilTheNextReopen) {
    ProgramOptions options;
    options.args = {"tandrel", "--relaunch-hidden"};
    Program program(options);
    auto window = program.backend().headless_window("main");
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(*window->is_visible());
    program.backend().request_reopen();
    program.backend().pump();
    EXPECT_TRUE(*window->is_visible());
    EXPECT_TRUE(*window->is_focused());
}

TEST(StartUp, TheWebApplicationAddressMovesTheWindowButNeverTheServiceClient) {
    ::setenv("TANDREL_WEBAPP_URL", " http://localhost:5173/app// ", 1);
    Program program;
    ::unsetenv("TANDREL_WEBAPP_URL");
    auto window = program.backend().headless_window("main");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(*window->url(), "http://localhost:5173/app");
    EXPECT_EQ(program.app().state<auth::api::ApiClient>().base_url(), "http://127.0.0.1:9/api");
}

}  // namespace
}  // namespace tandrel::lib
