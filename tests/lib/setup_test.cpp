/*
 * Starts the program on the headless shell and checks what its set-up leaves behind: the managed
 * states, the tray, the windows in their order of creation, and where the tray's items lead. The
 * start happens inside the Program constructor, so refusals, launch arguments, a signed-in session
 * or an environment variable are put in place before it. Afterwards the tests read the backend and
 * the managed states, and pump the backend to let queued work run.
 */
#include "program_fixture.hpp"

#include "auth/api_client.hpp"
#include "auth/sign_in.hpp"
#include "diagnostics/capture.hpp"
#include "live_transcript/bridge.hpp"
#include "recorder/collaborators.hpp"
#include "recorder/playback.hpp"
#include "recorder/recorder_state.hpp"
#include "ui/dock.hpp"
#include "ui/main_window.hpp"
#include "ui/nub.hpp"
#include "ui/prompt_state.hpp"
#include "ui/tray.hpp"
#include "updates/check.hpp"
#include "updates/pending.hpp"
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
    // A state that was never registered comes back as null from try_state, so a set-up that
    // stopped halfway can be probed too.
    std::set<std::string> out;
    auto note = [&](const char* name, bool present) {
        if (present) out.insert(name);
    };
    // The list is kept by hand: a new managed state goes unnoticed by the order test until it has
    // a line here and a place in the expected sets.
    note("ApiClient", app.try_state<auth::api::ApiClient>() != nullptr);
    note("TokenStore", app.try_state<auth::tokens::TokenStore>() != nullptr);
    note("Docking", app.try_state<ui::dock::Docking>() != nullptr);
    note("LiveTranscripts", app.try_state<live_transcript::bridge::LiveTranscripts>() != nullptr);
    note("LocalPlayback", app.try_state<recorder::playback::LocalPlayback>() != nullptr);
    note("TrayState", app.try_state<ui::TrayState>() != nullptr);
    note("ActiveUploads", app.try_state<upload::active::ActiveUploads>() != nullptr);
    note("PassGate", app.try_state<upload::runner::PassGate>() != nullptr);
    note("SessionDesktop", app.try_state<auth::sign_in::SessionDesktop>() != nullptr);
    note("PromptState", app.try_state<ui::PromptState>() != nullptr);
    note("NubState", app.try_state<ui::nub::NubState>() != nullptr);
    note("PendingUpdate", app.try_state<updates::PendingUpdate>() != nullptr);
    note("RecorderState", app.try_state<recorder::RecorderState>() != nullptr);
    note("TranscriptStarter", app.try_state<recorder::TranscriptStarter>() != nullptr);
    return out;
}

// One row of the start-up table: what the shell refuses to make, and what must exist once the
// set-up has ended.
struct OrderCase {
    std::string name;
    std::set<std::string> refuse_trays;
    std::set<std::string> refuse_windows;
    bool sets_up = false;
    std::vector<std::string> windows;  // created, in order
    bool tray = false;
    std::set<std::string> states;
};

// What is already registered when making the tray icon fails; the larger sets below are built on
// top of it.
const std::set<std::string> kBeforeTray = {"ApiClient", "TokenStore", "Docking", "LiveTranscripts", "LocalPlayback"};
// The base is taken by value, so the constant stays as it is and each call gives a new set.
std::set<std::string> with(std::set<std::string> base, std::initializer_list<const char*> more) {
    for (const char* m : more) base.insert(m);
    return base;
}

TEST(StartUp, EachStepRunsAfterTheOnesBeforeItAndAFailureEndsTheSetUpThere) {
    // The sets grow with the steps: five names before the tray, ten up to the prompt, fourteen at
    // the end.
    const auto upto_prompt = with(kBeforeTray, {"TrayState", "ActiveUploads", "PassGate", "SessionDesktop", "PromptState"});
    const auto all = with(upto_prompt, {"NubState", "PendingUpdate", "RecorderState", "TranscriptStarter"});
    // The main window is made last, so refusing it still leaves every state registered and both
    // panels created, while refusing the prompt leaves no window at all.
    const std::vector<OrderCase> cases = {
        {"the tray icon cannot be made", {"main"}, {}, false, {}, false, kBeforeTray},
        {"the prompt panel cannot be made", {}, {"prompt"}, false, {}, true, upto_prompt},
        {"the nub panel cannot be made", {}, {"nub"}, false, {"prompt"}, true, with(upto_prompt, {"NubState"})},
        {"the main window cannot be made", {}, {"main"}, false, {"prompt", "nub"}, true, all},
        {"every step succeeds", {}, {}, true, {"prompt", "nub", "main"}, true, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the Program, because a failing set-up logs its line during
        // construction.
        diagnostics::Capture capture;
        ProgramOptions options;
        options.shell.refuse_trays = c.refuse_trays;
        options.shell.refuse_windows = c.refuse_windows;
        Program program(options);
        // The outer optional tells that start returned; the result inside it tells whether the
        // set-up succeeded.
        ASSERT_TRUE(program.started.has_value());
        EXPECT_EQ(program.started->has_value(), c.sets_up);
        EXPECT_EQ(program.backend().created_windows(), c.windows);
        EXPECT_EQ(program.backend().headless_tray("main") != nullptr, c.tray);
        auto states = registered(program.app());
        auto expected = c.states;
        for (const auto& [panel, state] : {std::pair{"prompt", "PromptState"}, std::pair{"nub", "NubState"}}) {
            if (c.refuse_windows.contains(panel)) {
                // A panel's state may be registered before its panel is made; what matters is what came after.
                states.erase(state);
                // Erased on both sides so that the rest still compares exactly. With the nub
                // refused, the ten names up to the prompt remain, and a PendingUpdate registered
                // too early would still fail the row.
                expected.erase(state);
            }
        }
        EXPECT_EQ(states, expected);
        if (!c.sets_up) {
            ASSERT_FALSE(capture.lines().empty());
            EXPECT_TRUE(capture.lines().back().starts_with("Failed to setup app: ")) << capture.text();
            EXPECT_EQ(program.backend().stopped(), true);
        }
    }
}

// Each Program has its own block, so the first has exited before the second starts.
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
    // Joined only after pumping: joining first would block the main thread that the pass is
    // waiting for.
    now.join();
}

TEST(StartUp, TheRelaunchSwitchDecidesHowTheMainWindowFirstAppears) {
    struct Row {
        std::vector<std::string> args;
        bool visible;
        bool focused;
        int shown_behind;
    };
    // With both switches given, behind wins over hidden. A switch has to match as a whole, so the
    // misspelt last one gives an ordinary launch, visible and focused.
    const std::vector<Row> rows = {
        {{"tandrel"}, true, true, 0},
        {{"tandrel", "--relaunch-hidden"}, false, false, 0},
        {{"tandrel", "--relaunch-behind"}, true, false, 1},
        {{"tandrel", "--relaunch-behind", "--relaunch-hidden"}, true, false, 1},
        {{"tandrel", "--relaunch-hiddenly"}, true, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(nlohmann::json(row.args).dump());
        ProgramOptions options;
        options.args = row.args;
        Program program(options);
        ASSERT_TRUE(program.started && program.started->has_value());
        auto window = program.backend().headless_window("main");
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(*window->is_visible(), row.visible);
        EXPECT_EQ(*window->is_focused(), row.focused);
        EXPECT_EQ(window->shown_behind(), row.shown_behind);
        // The update policy reads the same window the start-up made.
        EXPECT_EQ(ui::main_window::is_visible(program.app()), row.visible);
        EXPECT_EQ(ui::main_window::is_focused(program.app()), row.visible && row.focused);
    }
}

TEST(StartUp, AHiddenLaunchKeepsTheWindowHiddenUntilTheNextReopenOrSecondLaunch) {
    for (bool second_launch : {false, true}) {
        SCOPED_TRACE(second_launch ? "second launch" : "reopen");
        ProgramOptions options;
        options.args = {"tandrel", "--relaunch-hidden"};
        Program program(options);
        auto window = program.backend().headless_window("main");
        ASSERT_NE(window, nullptr);
        // Without this check, a window that was never hidden would pass the expectations at the
        // end.
        EXPECT_FALSE(*window->is_visible());
        if (second_launch) {
            // A switch given to the second launch changes nothing: the window is shown.
            on_second_instance(program.app(), {"tandrel", "--relaunch-hidden"}, "/");
        } else {
            program.backend().request_reopen();
        }
        program.backend().pump();
        EXPECT_TRUE(*window->is_visible());
        EXPECT_TRUE(*window->is_focused());
    }
}

TEST(StartUp, TheTraysItemsReachTheMainWindowTheUpdateCheckAndTheQuit) {
    Program program;
    auto window = program.backend().headless_window("main");
    ASSERT_NE(window, nullptr);
    // Read before any click, since the settings item changes the window's address and the expected
    // one is derived from this.
    const std::string home = *window->url();
    auto click = [&](const char* item) {
        EXPECT_TRUE(program.backend().click_menu_item("main", item)) << item;
        program.backend().pump();
    };

    // An ordinary launch already shows the window, so it is hidden first to make the open item do
    // something visible.
    ASSERT_TRUE(window->hide());
    click("open");
    EXPECT_TRUE(*window->is_visible());
    EXPECT_TRUE(*window->is_focused());

    click("settings");
    EXPECT_EQ(*window->url(), *ui::main_window::settings_address(home));

    // The user's check: shown at once while it waits for the update lock, then run to its end against a
    // manifest address where nothing answers.
    auto tray = [&] { return program.app().state<ui::TrayState>().updates(); };
    {
        // Holding the lock keeps the check from finishing, so the Checking state can be observed;
        // the end of the block releases it and the check goes on.
        auto held = program.app().state<updates::PendingUpdate>().try_lock();
        ASSERT_TRUE(held);
        click("check_updates");
        EXPECT_TRUE(tray().is<ui::UpdateState::Checking>());
    }
    auto told = [&] {
        for (const auto& shown : program.backend().dialogs()) {
            if (shown.dialog.message == updates::CHECK_FAILED_TEXT) return true;
        }
        return false;
    };
    // Waits for both the message and the idle state, so the order in which they arrive does not
    // matter.
    EXPECT_TRUE(program.backend().pump_until([&] { return told() && tray().is<ui::UpdateState::Idle>(); }));

    // Comes last because it ends the program; with no recording live, nothing asks first.
    click("quit");
    EXPECT_TRUE(program.backend().stopped());
}

TEST(StartUp, TheWebApplicationAddressMovesTheWindowButNeverTheServiceClient) {
    ::setenv("TANDREL_WEBAPP_URL", " http://localhost:5173/app// ", 1);
    // Constructed while the variable is set, since the start reads it; it is unset right
    // afterwards so that later tests in this process do not inherit it.
    Program program;
    ::unsetenv("TANDREL_WEBAPP_URL");
    auto window = program.backend().headless_window("main");
    ASSERT_NE(window, nullptr);
    // The surrounding spaces and both trailing slashes are dropped, while the path itself stays:
    // "/app//" becomes "/app".
    EXPECT_EQ(*window->url(), "http://localhost:5173/app");
    // The client keeps the base address from the fixture's options.
    EXPECT_EQ(program.app().state<auth::api::ApiClient>().base_url(), "http://127.0.0.1:9/api");
}

}  // namespace
}  // namespace tandrel::lib
