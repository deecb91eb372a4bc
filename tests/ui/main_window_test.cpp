// The main window on the headless shell: its first size and place, the three ways of revealing it, close
// hides, the page marker and the session hand-over (only to the web application's own, secure origin), the
// focus bookkeeping, the addresses it navigates to, and what it does after a sign-in.

#include "desktop_fixture.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::ui {
namespace {

using testing::DesktopApp;
using testing::DesktopAppOptions;
using testing::ScopedWebappUrl;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a monitor whose top edge is at 0 and whose work area may start lower, as under a menu
// bar. An area of height 1750 at y 50 gives a full height of 1800.
shell::Monitor monitor_of(shell::WorkArea area, double scale) {
    shell::Monitor monitor;
    monitor.name = "test";
    monitor.position = {area.position.x, 0};
    monitor.size = {area.size.width, area.size.height + static_cast<std::uint32_t>(area.position.y)};
    monitor.work_area = area;
    monitor.scale_factor = scale;
    return monitor;
}

// The expected sizes fit 92 percent of the work area in points, cut to whole points, then held
// between 960 x 640 and 1600 x 1000.
TEST(MainWindowGeometry, InitialSizeIsTheWorkAreaShareClamped) {
    struct Case {
        std::uint32_t width, height;  // work area in pixels
        double scale;
        shell::LogicalSize expected;
    };
    // In the first row 1512 x 0.92 is 1391.04 and 944 x 0.92 is 868.48, giving 1391 x 868. In the
    // second the width is capped at 1600, and 970.6 becomes 970, not 971. In the third 942.08 is
    // raised to 960.
    const std::vector<Case> cases = {
        {3024, 1888, 2, {1391, 868}},  // 1512 x 944 points
        {1920, 1055, 1, {1600, 970}},
        {1024, 743, 1, {960, 683}},
        {2560, 1415, 1, {1600, 1000}},
    };
    for (const auto& c : cases) {
        const auto monitor = monitor_of({{0, 50}, {c.width, c.height}}, c.scale);
        EXPECT_EQ(main_window::initial_size(monitor), c.expected) << c.width << "x" << c.height;
    }
    // With no monitor to measure, the smallest size is used.
    EXPECT_EQ(main_window::initial_size(std::nullopt), (shell::LogicalSize{960, 640}));
}

TEST(MainWindowGeometry, CentredInTheWorkAreaWithHalvesTowardZero) {
    // The window size is in points and the place in pixels, so 1324 x 805 at scale 2 covers 2648 x
    // 1610. That leaves (2880 - 2648) / 2 = 116 across and 50 + (1750 - 1610) / 2 = 120 down.
    const auto monitor = monitor_of({{0, 50}, {2880, 1750}}, 2);
    EXPECT_EQ(main_window::centred(monitor, {1324, 805}), (shell::PhysicalPosition{116, 120}));
    // An odd difference halves toward zero, also when the window is wider than the area.
    const auto small = monitor_of({{-1001, 0}, {1001, 700}}, 1);
    // The difference 1001 - 1200 = -199 halves to -99, so x is -1100; rounding down would give
    // -1101.
    EXPECT_EQ(main_window::centred(small, {1200, 640}), (shell::PhysicalPosition{-1001 + (-199 / 2), 30}));
}

TEST(MainWindow, OpensInFrontOnTheWebApplicationWithTheMarkerAndNoSessionWhenSignedOut) {
    // With no address set, the built-in one is loaded. The guard stands before the app so that it
    // is in force when the window opens.
    ScopedWebappUrl url(std::nullopt);
    DesktopApp app;
    ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Front));
    app.backend->pump();
    auto window = app.main();
    ASSERT_TRUE(window);
    EXPECT_TRUE(*window->is_visible());
    EXPECT_TRUE(main_window::is_focused(app.handle()));
    EXPECT_EQ(*window->title(), "Tandrel");
    EXPECT_THAT(window->page_loads(), ElementsAre("https://app.tandrel.cloud/app"));
    // Size and place are worked out from the fixture's own monitor rather than written as figures,
    // so they follow it if it changes.
    EXPECT_EQ(window->options().inner_size, main_window::initial_size(*app.handle().primary_monitor()));
    EXPECT_EQ(*window->min_inner_size(), (shell::LogicalSize{960, 640}));
    EXPECT_EQ(*window->outer_position(),
              main_window::centred(**app.handle().primary_monitor(), *window->options().inner_size));
    // ElementsAre allows no second script: signed out, the marker goes in alone.
    EXPECT_THAT(window->options().init_scripts, ElementsAre(std::string(main_window::PAGE_MARKER_SCRIPT)));
    // Opening in front already counts as a focus change, so there is a time to measure from.
    EXPECT_TRUE(main_window::since_focus_change(app.handle()).has_value());
}

TEST(MainWindow, HandsTheStoredSessionToItsOwnSecureOriginOnlyWithAFreshWindowId) {
    struct Case {
        std::string webapp;
        bool handed;
    };
    // Plain http is accepted for the loopback hosts only; other hosts need https.
    const std::vector<Case> cases = {
        {"https://app.example.com/app", true},
        {"http://127.0.0.1:5173/app", true},
        {"http://localhost:5173/app", true},
        {"http://app.example.com/app", false},  // the tokens never travel in clear text
        {"about:blank", false},                 // no host, no origin
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ScopedWebappUrl url(c.webapp);
        DesktopApp app(DesktopAppOptions{.signed_in = true});
        (void)main_window::open(app.handle(), main_window::Reveal::Hidden);
        auto window = app.main();
        if (!window) {
            // An address may give no window at all, which is acceptable only in a row that expects
            // no hand-over.
            EXPECT_FALSE(c.handed) << c.webapp;
            continue;
        }
        const auto& scripts = window->options().init_scripts;
        // One script is the marker and the second carries the session. The count is asserted
        // because scripts[1] is read next.
        ASSERT_EQ(scripts.size(), c.handed ? 2u : 1u) << c.webapp;
        if (!c.handed) continue;
        const auto origin = *main_window::webapp_origin();
        // The origin is compared in its JSON form, quotes included, so the script must test for
        // exactly this origin before it acts.
        EXPECT_THAT(scripts[1], HasSubstr("location.origin === " + nlohmann::json(origin.text).dump()));
        EXPECT_THAT(scripts[1], HasSubstr("\"tandrel.desktop.window\""));
        // The searched text is five characters long, so this lands on the first character of the
        // id; 36 is the length of a hyphenated UUID.
        const auto at = scripts[1].find("!== \"") + 5;
        ids.push_back(scripts[1].substr(at, 36));
        EXPECT_TRUE(Uuid::parse_hyphenated(ids.back())) << scripts[1];
    }
    // Only the first three rows hand over a session, and each must have drawn its own id.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
}

TEST(MainWindow, BehindAndHiddenRevealWithoutFocus) {
    {
        DesktopApp app;
        ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Behind));
        app.backend->pump();
        auto window = app.main();
        EXPECT_TRUE(*window->is_visible());
        EXPECT_FALSE(*window->is_focused());
        EXPECT_EQ(window->shown_behind(), 1);
        // A single "back" shows that the window was not first ordered to the front and then pushed
        // behind.
        EXPECT_THAT(app.record(window).orders, ElementsAre("back"));
    }
    {
        DesktopApp app;
        ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Hidden));
        app.backend->pump();
        EXPECT_FALSE(*app.main()->is_visible());
        EXPECT_FALSE(main_window::is_focused(app.handle()));
        // The next show brings it in front.
        ASSERT_TRUE(main_window::show(app.handle()));
        // The way the window was first revealed does not stick to later shows.
        EXPECT_TRUE(main_window::is_focused(app.handle()));
    }
}

TEST(MainWindow, CloseHidesAndShowBringsBackTheSamePage) {
    DesktopApp app;
    ASSERT_TRUE(main_window::show(app.handle()));  // no window yet: opened in front
    app.backend->pump();
    auto window = app.main();
    // Minimizing before the close means that the later show has two states to undo, not just the
    // hiding.
    ASSERT_TRUE(window->minimize());
    app.backend->fire_window_event("main", shell::WindowEvent::close_requested());
    app.backend->pump();
    // The same object is still there, so closing hid the window instead of destroying it.
    ASSERT_EQ(app.main(), window);
    EXPECT_FALSE(*window->is_visible());
    EXPECT_FALSE(main_window::is_visible(app.handle()));

    ASSERT_TRUE(app.backend->click_menu_item("main", "open"));
    app.backend->pump();
    EXPECT_TRUE(*window->is_visible());
    EXPECT_FALSE(*window->is_minimized());
    EXPECT_TRUE(main_window::is_focused(app.handle()));
    // Still the one load from the first opening: coming back must not reload the page and lose its
    // state.
    EXPECT_EQ(window->page_loads().size(), 1u);
    EXPECT_THAT(app.backend->created_windows(), ElementsAre("nub", "main"));
}

TEST(MainWindow, AWindowThatCouldNotTakeTheFocusStillHidesOnClose) {
    shell::headless::Options backend;
    backend.refuse_focus = {"main"};
    DesktopApp app(DesktopAppOptions{.backend = backend});
    // Open reports the refused focus as a failure, yet the window exists, so its close handling
    // must already work by then.
    EXPECT_FALSE(main_window::open(app.handle(), main_window::Reveal::Front));
    auto window = app.main();
    ASSERT_TRUE(window);
    app.backend->fire_window_event("main", shell::WindowEvent::close_requested());
    app.backend->pump();
    // Hidden alone would not tell a kept window from a destroyed one, so both are checked.
    EXPECT_FALSE(window->closed());
    EXPECT_FALSE(*window->is_visible());
}

TEST(MainWindow, AHiddenWindowIsNeverFocusedAndFocusChangesAreNoted) {
    DesktopApp app;
    ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Hidden));
    app.backend->fire_window_event("main", shell::WindowEvent::focused(true));
    app.backend->pump();
    // The window itself reports the focus it was sent; main_window::is_focused also takes
    // visibility into account and says no.
    EXPECT_TRUE(*app.main()->is_focused());
    EXPECT_FALSE(main_window::is_focused(app.handle()));

    app.clock->advance(std::chrono::seconds(5));
    // The virtual clock moves only when advanced, so the span since the focus event is exact.
    EXPECT_EQ(main_window::since_focus_change(app.handle()), std::chrono::seconds(5));
    app.backend->fire_window_event("main", shell::WindowEvent::focused(false));
    app.backend->pump();
    // Losing the focus is noted as well as gaining it, which starts the count again.
    EXPECT_EQ(main_window::since_focus_change(app.handle()), std::chrono::seconds(0));

    const UtcTime noted{std::chrono::seconds(1000)};
    EXPECT_EQ(main_window::elapsed_since(noted, noted + std::chrono::seconds(3)), std::chrono::seconds(3));
    // A negative span is answered with no value, so callers never see time running backwards.
    EXPECT_EQ(main_window::elapsed_since(noted, noted - std::chrono::seconds(1)), std::nullopt);  // clock set back
    EXPECT_EQ(main_window::elapsed_since(std::nullopt, noted), std::nullopt);
}

TEST(MainWindowAddresses, SettingsAndNewRecording) {
    struct Case {
        std::string webapp, settings, new_recording;
    };
    // Settings extends the path: trailing slashes are dropped, and query and fragment stay behind
    // it. New recording leaves the path alone, even "//", and adds its parameter with "?" or "&"
    // ahead of the fragment.
    const std::vector<Case> cases = {
        {"https://app.example.com/app", "https://app.example.com/app/settings",
         "https://app.example.com/app?newRecording=1"},
        {"https://app.example.com/app//", "https://app.example.com/app/settings",
         "https://app.example.com/app//?newRecording=1"},
        {"https://app.example.com/app?team=7#top", "https://app.example.com/app/settings?team=7#top",
         "https://app.example.com/app?team=7&newRecording=1#top"},
        {"https://app.example.com", "https://app.example.com/settings", "https://app.example.com?newRecording=1"},
    };
    for (const auto& c : cases) {
        const auto settings = main_window::settings_address(c.webapp);
        const auto new_recording = main_window::new_recording_address(c.webapp);
        ASSERT_TRUE(settings) << settings.error().message;
        ASSERT_TRUE(new_recording) << new_recording.error().message;
        EXPECT_EQ(*settings, c.settings) << c.webapp;
        EXPECT_EQ(*new_recording, c.new_recording) << c.webapp;
    }
    EXPECT_FALSE(main_window::settings_address("not an address"));
}

TEST(MainWindow, SettingsShowsTheWindowFirstAndLeavingARecordingPageGoesHome) {
    // The trailing slash is there on purpose: the home address is expected without it.
    ScopedWebappUrl url("https://app.example.com/app/");
    DesktopApp app;
    ASSERT_TRUE(main_window::open_settings(app.handle()));  // creates the window through show
    app.backend->pump();
    auto window = app.main();
    // The window made by show loads the home page first, and only then goes to the settings.
    EXPECT_THAT(window->page_loads(), ElementsAre("https://app.example.com/app", "https://app.example.com/app/settings"));

    ASSERT_TRUE(app.backend->navigate_page("main", "https://app.example.com/app/recording/42"));
    // Hidden beforehand, so that the check below would notice if leaving the page showed the
    // window.
    ASSERT_TRUE(window->hide());
    ASSERT_TRUE(main_window::leave_recording_page(app.handle()));
    EXPECT_EQ(*window->url(), "https://app.example.com/app");
    EXPECT_FALSE(*window->is_visible());  // not shown
    // "recordings" begins with the same letters as "recording", so a bare prefix match would
    // wrongly send this page home.
    ASSERT_TRUE(app.backend->navigate_page("main", "https://app.example.com/app/recordings"));
    ASSERT_TRUE(main_window::leave_recording_page(app.handle()));
    EXPECT_EQ(*window->url(), "https://app.example.com/app/recordings");
}

TEST(MainWindow, ReloadAfterSignInWritesTheTokensOnceIntoTheWebApplicationsPageOnly) {
    ScopedWebappUrl url("https://app.example.com/app");
    DesktopApp app;
    // Having no window counts as success, and the call must not create one.
    EXPECT_TRUE(main_window::reload_signed_in(app.handle()));  // no window: nothing, none made
    EXPECT_FALSE(app.main());
    ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Hidden));
    auto window = app.main();
    // No tokens were stored when the window opened, so the session can only reach the page through
    // the reload.
    EXPECT_EQ(window->options().init_scripts.size(), 1u);

    // Quotes and backslashes in the tokens would break a script that pasted them in unescaped.
    ASSERT_TRUE(app.tokens->save({"a\"c\\cess", "re\"fresh\\"}));
    // A page of the right origin but not the home address, so that the return home can be seen.
    ASSERT_TRUE(app.backend->navigate_page("main", "https://app.example.com/app/welcome"));
    ASSERT_TRUE(main_window::reload_signed_in(app.handle()));
    app.backend->pump();
    ASSERT_EQ(window->scripts().size(), 1u);
    EXPECT_EQ(window->scripts()[0],
              auth::sign_in::token_injection_script({"a\"c\\cess", "re\"fresh\\"}, *main_window::webapp_origin()));
    EXPECT_EQ(*window->url(), "https://app.example.com/app");
    // The window was opened hidden; finishing the sign-in brings it to the front.
    EXPECT_TRUE(main_window::is_focused(app.handle()));

    // A page of another origin is not given the tokens; the window still goes home.
    ASSERT_TRUE(app.backend->navigate_page("main", "https://other.example.net/app"));
    ASSERT_TRUE(main_window::reload_signed_in(app.handle()));
    // The count is still one, so nothing was run in the foreign page.
    EXPECT_EQ(window->scripts().size(), 1u);
    EXPECT_EQ(*window->url(), "https://app.example.com/app");
    // Only the port differs here, and that alone makes it another origin.
    ASSERT_TRUE(app.backend->navigate_page("main", "https://app.example.com:8443/app"));
    ASSERT_TRUE(main_window::reload_signed_in(app.handle()));
    EXPECT_EQ(window->scripts().size(), 1u);
}

}  // namespace
}  // namespace tandrel::ui
