/*
 * Checks the tray from its plain functions up to a running icon. menu_entries() turns a view, the
 * failed flag, the update state and a version into entries, to_menu() turns those into the shell's
 * menu, and view_for_calls() picks the next view from the detected calls. The Tray fixture drives
 * TrayState on a headless shell, where a change of any of the three rebuilds the icon's menu and a
 * click goes through on_menu_event() to an action or an event. A view is kept only if its menu
 * could be set, while the flag and the update state are stored either way.
 */
#include "ui/tray.hpp"

#include "diagnostics/capture.hpp"
#include "shell/headless_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "ui/prompt_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using US = UpdateState;

// The id must be in the table of call apps: the lookup's result is dereferenced without a check.
const detection::apps::CallApp& row(std::string_view id) { return *detection::apps::call_app_by_id(id); }

// One line per entry: "item {id} {text}", "label {text}", "---".
std::vector<std::string> lines(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        switch (e.kind) {
            case Entry::Kind::Item: out.push_back("item " + e.id + " " + e.text); break;
            case Entry::Kind::Label: out.push_back("label " + e.text); break;
            case Entry::Kind::Separator: out.push_back("---"); break;
        }
    }
    return out;
}

// Builds a whole expected menu around the two parts that vary: head is what the view puts on top,
// updates is what follows the version label. A signed-out head of two lines and one update line
// give 2 + 3 + 1 + 1 + 2 = 9 lines; failed adds a tenth, just before the version.
std::vector<std::string> with_common(std::vector<std::string> head, std::vector<std::string> updates, bool failed = false) {
    head.insert(head.end(), {"item open Open Tandrel", "item new_recording New recording", "item settings Settings"});
    if (failed) head.push_back("item show_failed Show failed recordings");
    head.push_back("label Tandrel v1.2.3");
    head.insert(head.end(), updates.begin(), updates.end());
    head.insert(head.end(), {"---", "item quit Quit"});
    return head;
}

// failed goes to menu_entries() only; expected is built apart from it, so a row with the flag set
// must also pass true to with_common().
struct MenuCase {
    const char* name;
    TrayView view;
    bool failed;
    UpdateState updates;
    std::vector<std::string> expected;
};

TEST(TrayMenu, ListsEachViewFlagAndUpdateStateAsData) {
    const std::vector<std::string> check = {"item check_updates Check for updates"};
    // Available keeps the id check_updates and changes only the text, so one id serves both the
    // check and the update. Checking and Installing have a label instead, which leaves no update
    // item to click while the work runs.
    const std::vector<MenuCase> cases = {
        {"signed out", TrayView::SignedOut{}, false, US::Idle{}, with_common({"item sign_in Sign in", "---"}, check)},
        {"idle starts with Open", TrayView::Idle{}, false, US::Idle{}, with_common({}, check)},
        {"call", TrayView::Call{"Zoom", "us.zoom.xos"}, false, US::Idle{}, with_common({"item record Record Zoom", "---"}, check)},
        {"recording", TrayView::Recording{"Zoom call", runtime::Instant{}}, false, US::Idle{},
         with_common({"label Recording Zoom call", "item stop Stop recording", "---"}, check)},
        {"finishing", TrayView::Finishing{}, false, US::Idle{}, with_common({}, check)},
        {"failed recordings", TrayView::Idle{}, true, US::Idle{}, with_common({}, check, true)},
        {"checking", TrayView::Idle{}, false, US::Checking{}, with_common({}, {"label Checking for updates\u2026"})},
        {"up to date", TrayView::Idle{}, false, US::UpToDate{false},
         with_common({}, {"label Latest version", "item check_updates Check for updates"})},
        {"just checked", TrayView::Idle{}, false, US::UpToDate{true},
         with_common({}, {"label Latest version (just checked!)", "item check_updates Check for updates"})},
        {"available", TrayView::Idle{}, false, US::Available{"1.3.0"}, with_common({}, {"item check_updates Update to 1.3.0"})},
        {"installing", TrayView::Idle{}, false, US::Installing{"1.3.0"}, with_common({}, {"label Installing 1.3.0\u2026"})},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(lines(menu_entries(c.view, c.failed, c.updates, "1.2.3")), ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(TrayMenu, ItemsAreEnabledWithTheirIdsAndLabelsAreDisabledWithout) {
    // Entry::item() takes the text first and the id second, MenuItem::item() the id first. Both
    // are strings, so a swap would compile; this comparison catches it in to_menu().
    auto menu = to_menu({Entry::label("Recording Zoom call"), Entry::item("Stop recording", "stop"), Entry::separator()});
    EXPECT_THAT(menu.items, ElementsAre(shell::MenuItem::label("Recording Zoom call"), shell::MenuItem::item("stop", "Stop recording"),
                                        shell::MenuItem::separator()));
    EXPECT_FALSE(menu.items[0].enabled);
    EXPECT_TRUE(menu.items[0].id.empty());
    EXPECT_TRUE(menu.items[1].enabled);
}

// An empty expected means the view stays as it is, which view_for_calls() reports by returning
// nothing rather than the current view again.
struct FollowCase {
    const char* name;
    TrayView current;
    std::vector<std::string_view> detected;
    std::optional<TrayView> expected;
};

TEST(TrayView, FollowsTheDetectedCalls) {
    const TrayView zoom = TrayView::Call{"Zoom", "us.zoom.xos"};
    const TrayView teams = TrayView::Call{"Microsoft Teams", "com.microsoft.teams2"};
    const TrayView recording = TrayView::Recording{"Zoom call", runtime::Instant{}};
    // A call on show is held as long as its app is anywhere in the list: with Zoom shown and Teams
    // detected ahead of it, nothing changes. Once Zoom is gone the first detected app takes over,
    // or Idle if there is none.
    const std::vector<FollowCase> cases = {
        {"idle, nothing detected", TrayView::Idle{}, {}, std::nullopt},
        {"idle offers the first", TrayView::Idle{}, {"com.microsoft.teams2", "us.zoom.xos"}, teams},
        {"call, nothing detected turns idle", zoom, {}, TrayView::Idle{}},
        {"call still detected, not first, stays", zoom, {"com.microsoft.teams2", "us.zoom.xos"}, std::nullopt},
        {"call gone, another detected", zoom, {"com.microsoft.teams2"}, teams},
        {"recording never changes", recording, {"us.zoom.xos"}, std::nullopt},
        {"finishing never changes", TrayView::Finishing{}, {"us.zoom.xos"}, std::nullopt},
        {"signed out never changes", TrayView::SignedOut{}, {"us.zoom.xos"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<const detection::apps::CallApp*> apps;
        for (auto id : c.detected) apps.push_back(&row(id));
        auto next = view_for_calls(c.current, apps);
        EXPECT_EQ(next.has_value(), c.expected.has_value()) << c.name;
        if (next && c.expected) {
            EXPECT_EQ(describe(*next), describe(*c.expected)) << c.name;
        }
    }
}

// The version and the identifier show up again in the tests: 1.2.3 in the expected menus, and
// com.tandrel.desktop as the folder that holds the recordings.
shell::Context tray_context() {
    shell::Context context;
    context.package = {"Tandrel", "1.2.3", "com.tandrel.desktop", "tandrel-desktop"};
    return context;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        shell::testing::HeadlessParts parts;
        parts.options.data_home = home.path();
        shell = shell::testing::start_headless(tray_context(), std::move(parts));
        // install() makes the icon with its first menu, and manage() then hands the state to the
        // app. Without that second step tray(), which looks the state up in the app, would find
        // nothing.
        auto installed = TrayState::install(app(), TrayView::Idle{});
        ASSERT_TRUE(installed.has_value()) << installed.error().message;
        app().manage(*installed);
        icon = shell.backend->headless_tray("main");
        ASSERT_NE(icon, nullptr);
    }

    shell::AppHandle app() const { return shell.handle(); }
    TrayState& tray() { return app().state<TrayState>(); }
    std::vector<std::string> menu_ids() const {
        std::vector<std::string> out;
        for (const auto& item : icon->menu().items) out.push_back(item.kind == shell::MenuItem::Kind::Separator ? "---" : item.id.empty() ? item.text : item.id);
        return out;
    }

    // Members are destroyed in reverse order: home comes first so that the folder outlasts the
    // shell that keeps its data there.
    testing::TempDir home;
    shell::testing::HeadlessApp shell;
    std::shared_ptr<shell::headless::HeadlessTray> icon;
};

TEST_F(Tray, InstallsATemplateIconWithTheFirstMenu) {
    EXPECT_TRUE(icon->icon_as_template());
    EXPECT_EQ(icon->tooltip(), "Tandrel");
    ASSERT_TRUE(icon->icon().has_value());
    EXPECT_EQ(icon->icon()->width, 44u);
    EXPECT_EQ(icon->icon()->height, 44u);
    EXPECT_EQ(icon->menu(), to_menu(menu_entries(TrayView::Idle{}, false, US::Idle{}, "1.2.3")));
    EXPECT_EQ(tray().view(), TrayView{TrayView::Idle{}});
    EXPECT_EQ(tray().updates(), UpdateState{US::Idle{}});
    EXPECT_FALSE(tray().failed());
}

TEST_F(Tray, AFailedRebuildKeepsTheOldViewButTheNewFlagAndUpdateState) {
    icon->refuse_menus(true);
    EXPECT_FALSE(tray().set(TrayView::SignedOut{}).has_value());
    EXPECT_EQ(tray().view(), TrayView{TrayView::Idle{}});

    EXPECT_FALSE(tray().set_failed(true).has_value());
    EXPECT_TRUE(tray().failed());

    // The update check refuses to start while "Checking" is stored: a failed rebuild must not keep it.
    EXPECT_FALSE(tray().set_updates(US::Checking{}).has_value());
    EXPECT_FALSE(tray().set_updates(US::UpToDate{true}).has_value());
    EXPECT_EQ(tray().updates(), UpdateState{US::UpToDate{true}});

    // The next rebuild that works, for any reason, shows what was stored.
    icon->refuse_menus(false);
    ASSERT_TRUE(tray().set(TrayView::Call{"Zoom", "us.zoom.xos"}).has_value());
    EXPECT_EQ(icon->menu(), to_menu(menu_entries(TrayView::Call{"Zoom", "us.zoom.xos"}, true, US::UpToDate{true}, "1.2.3")));
}

TEST_F(Tray, ReplaceChangesOnlyTheViewTheCallerRead) {
    const TrayView recording = TrayView::Recording{"Zoom call", runtime::Instant{std::chrono::seconds(5)}};
    ASSERT_TRUE(tray().set(recording).has_value());
    // The count tells a replace that did nothing from one that rebuilt the same menu.
    const auto changes = icon->menu_changes();

    // A tick that read "Idle" before the recording showed its view must not put a call over it.
    auto replaced = tray().replace(TrayView::Idle{}, TrayView::Call{"Zoom", "us.zoom.xos"});
    // Two answers are nested here: the outer one fails if the change could not be made, the inner
    // one is false if the view was no longer the one the caller read.
    ASSERT_TRUE(replaced.has_value());
    EXPECT_FALSE(*replaced);
    EXPECT_EQ(tray().view(), recording);
    EXPECT_EQ(icon->menu_changes(), changes);

    replaced = tray().replace(recording, TrayView::Finishing{});
    ASSERT_TRUE(replaced.has_value());
    EXPECT_TRUE(*replaced);
    EXPECT_EQ(tray().view(), TrayView{TrayView::Finishing{}});
}

TEST_F(Tray, ChangesFromOtherThreadsRunOnTheMainThread) {
    std::atomic<bool> done{false};
    // set() gives its result to this thread only after the main thread has made the change, so the
    // main thread must pump before it joins; joining first would leave both waiting.
    std::thread other([&] {
        EXPECT_TRUE(tray().set(TrayView::Call{"Zoom", "us.zoom.xos"}).has_value());
        done = true;
    });
    ASSERT_TRUE(shell.backend->pump_until([&] { return done.load(); }));
    other.join();
    EXPECT_THAT(menu_ids(), ::testing::Contains("record"));
}

TEST_F(Tray, RecordOffersTheShownCallOnlyWhileTheViewIsACall) {
    // The record item hides the prompt before it asks for the recording, so PromptState must be
    // managed before the click.
    app().manage(std::make_shared<PromptState>(home.path(), detection::PromptPolicy(PROMPT_COOLDOWN, PROMPT_SNOOZE, {}),
                                               std::make_shared<recorder::RecordingFlag>()));
    std::vector<std::string> requests;
    app().listen("record-requested", [&](const shell::Event& event) { requests.push_back(event.payload.dump()); });

    ASSERT_TRUE(tray().set(TrayView::Call{"Zoom", "us.zoom.xos"}).has_value());
    ASSERT_TRUE(shell.backend->click_menu_item("main", "record"));
    shell.pump();
    EXPECT_THAT(requests, ElementsAre(R"({"appId":"us.zoom.xos","kind":"video"})"));
    EXPECT_EQ(app().state<PromptState>().shows.load(), 1u);  // the prompt was hidden first

    // The call ended and the view went back to idle: the old item does nothing.
    ASSERT_TRUE(tray().set(TrayView::Idle{}).has_value());
    // The new menu has no record item left to click, so the handler is called directly, as a late
    // click on the old menu would do. The temporary cell lives to the end of the statement, long
    // enough for the call.
    on_menu_event(app(), *std::make_shared<detail::Cell<TrayView>>(tray().view()), "record");
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(Tray, ItemsReachTheirActionsAndShowFailedOpensTheRecordingsFolder) {
    std::vector<std::string> called;
    TrayActions actions;
    // The window action fails on purpose: its error must end up as the one diagnostic line checked
    // below.
    actions.show_window = [&](const shell::AppHandle&) -> Result<void> { return fail("no main window"); };
    actions.sign_in = [&](const shell::AppHandle&) { called.push_back("sign_in"); };
    actions.check_updates = [&](const shell::AppHandle&) { called.push_back("check_updates"); };
    actions.request_quit = [&](const shell::AppHandle&) { called.push_back("quit"); };
    app().manage(std::move(actions));
    const detail::Cell<TrayView> view{TrayView::Idle{}};

    diagnostics::Capture capture;
    // stop without a recording, and an id no item has, are passed over in silence: they add
    // nothing to called or to the diagnostics.
    for (auto id : {"sign_in", "stop", "check_updates", "quit", "open", "new_recording", "settings", "no_such_item"}) {
        on_menu_event(app(), view, id);
    }
    on_menu_event(app(), view, "show_failed");
    EXPECT_THAT(capture.lines(), ElementsAre("could not show the window: no main window"));
    EXPECT_THAT(called, ElementsAre("sign_in", "check_updates", "quit"));
    EXPECT_THAT(shell.backend->opened(),
                ElementsAre(shell::headless::Opened{shell::headless::Opened::Kind::Path,
                                                    (home / "com.tandrel.desktop" / "recordings").string()}));
}

// No TrayActions are managed in this test, so quit has no request_quit to go through and ends the
// app itself with code 0.
TEST_F(Tray, QuitWithoutAQuitPathExitsAtOnce) {
    ASSERT_TRUE(shell.backend->click_menu_item("main", "quit"));
    shell.pump();
    shell.pump();
    EXPECT_EQ(shell.app->exit_code(), 0);
}

}  // namespace
}  // namespace tandrel::ui
