// The nub on the headless shell: where it goes (the worked figures), that it is a non-activating panel
// over every space, when it shows, its levels, the debounced save of the place the user dragged it to, and
// the click that opens the main window.

#include "desktop_fixture.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace tandrel::ui {
namespace {

using shell::PhysicalPosition;
using testing::DesktopApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const shell::Monitor kBuiltIn = shell::headless::Options::default_monitor();  // 2,880 x 1,750 at (0, 50), scale 2

TEST(NubPlace, WorkedFigures) {
    const shell::Monitor right{"r", {2880, 0}, {1920, 1080}, {{2880, 0}, {1920, 1040}}, 1};
    const std::vector<shell::Monitor> both = {kBuiltIn, right};
    struct Case {
        std::optional<ScreenPoint> saved;
        std::optional<PhysicalPosition> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, PhysicalPosition{2788, 1169}},       // 2,880 - 92; 50 + round(0.7 x 1,598)
        {ScreenPoint{2870, 40}, PhysicalPosition{2788, 1169}},  // above the work area: the default place
        {ScreenPoint{2870, 1700}, PhysicalPosition{2788, 1648}},  // inside: pulled back to fit
        {ScreenPoint{100, 200}, PhysicalPosition{100, 200}},
        {ScreenPoint{4790, 1039}, PhysicalPosition{4754, 964}},  // on the second display, pulled back there
        {ScreenPoint{-500, 100}, PhysicalPosition{2788, 1169}},  // a display no longer attached
    };
    for (const auto& c : cases) EXPECT_EQ(nub::place(c.saved, both, kBuiltIn), c.expected);
    EXPECT_EQ(nub::place(std::nullopt, both, std::nullopt), std::nullopt);
    EXPECT_EQ(nub::place(ScreenPoint{100, 200}, both, std::nullopt), (PhysicalPosition{100, 200}));
}

TEST(Nub, IsANonActivatingPanelOverEverySpace) {
    DesktopApp app;
    auto nub = app.window(nub::NUB_WINDOW);
    ASSERT_TRUE(nub);
    EXPECT_FALSE(*nub->is_visible());
    EXPECT_EQ(nub->options().inner_size, (shell::LogicalSize{46, 76}));
    const auto found = app.host->window_server().record(nub->native_handle());
    ASSERT_TRUE(found);
    const auto* record = &*found;
    EXPECT_EQ(record->cls->name, "TandrelPanel");
    EXPECT_NE(record->style_mask & 128u, 0u);
    EXPECT_TRUE(record->becomes_key_only_if_needed);
    EXPECT_FALSE(record->hides_on_deactivate);
    EXPECT_EQ(record->collection_behavior, 273u);
    auto ns = platform::appkit::NSWindow::of(app.handle(), nub);
    ASSERT_TRUE(ns);
    EXPECT_FALSE(ns->can_become_key_window());
    EXPECT_FALSE(ns->can_become_main_window());
    EXPECT_TRUE(ns->has_ivar("focusable"));
    // What that comes to on this window system.
    EXPECT_FALSE(nub->focusable());
    EXPECT_TRUE(nub->skips_taskbar());
    EXPECT_TRUE(nub->on_all_workspaces());
    EXPECT_TRUE(*nub->is_always_on_top());
    ASSERT_TRUE(nub->set_focus());
    EXPECT_FALSE(*nub->is_focused());
}

TEST(Nub, ShowsWhileRecordingAndTheMainWindowIsNotFocused) {
    DesktopApp app;
    ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Front));
    app.backend->pump();
    auto nub = app.window(nub::NUB_WINDOW);
    nub::recording_started(app.handle());
    EXPECT_FALSE(*nub->is_visible());

    app.backend->fire_window_event("main", shell::WindowEvent::focused(false));  // the user switched away
    app.backend->pump();
    EXPECT_TRUE(*nub->is_visible());
    EXPECT_EQ(*nub->outer_position(), (PhysicalPosition{2788, 1169}));
    EXPECT_FALSE(main_window::is_focused(app.handle()));

    app.backend->fire_window_event("main", shell::WindowEvent::focused(true));
    app.backend->pump();
    EXPECT_FALSE(*nub->is_visible());

    // Closing the main window (it hides) shows the nub again; the end of the recording hides it.
    app.backend->fire_window_event("main", shell::WindowEvent::close_requested());
    app.backend->pump();
    EXPECT_TRUE(*nub->is_visible());
    nub::recording_stopped(app.handle());
    EXPECT_FALSE(*nub->is_visible());
}

TEST(Nub, LevelsGoToTheNubOnly) {
    DesktopApp app;
    ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Hidden));
    nub::show_levels(app.handle(), false, 0.5f, 0.25f);
    nub::show_levels(app.handle(), true, 0, 0);
    app.backend->pump();
    std::vector<std::string> seen;
    for (const auto& event : app.window(nub::NUB_WINDOW)->events()) seen.push_back(event.event + " " + event.payload.dump());
    EXPECT_THAT(seen, ElementsAre(R"(nub-level {"system":0.5,"microphone":0.25,"paused":false})",
                                  R"(nub-level {"system":0.0,"microphone":0.0,"paused":true})"));
    EXPECT_THAT(app.main()->events(), IsEmpty());
}

TEST(Nub, OnlyTheLastOfQuickMovesIsSaved250MillisecondsLater) {
    DesktopApp app;
    const auto dir = *app.handle().app_data_dir();
    const auto step = [&](std::chrono::milliseconds span) {
        auto moved = std::async(std::launch::async, [&] { app.clock->advance(span); });
        while (moved.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) app.backend->pump();
        app.backend->pump();
    };
    for (int i = 0; i < 3; ++i) {
        app.backend->fire_window_event("nub", shell::WindowEvent::moved({100 + 10 * i, 300}));
        app.backend->pump();
        if (i < 2) step(std::chrono::milliseconds(100));
    }
    step(std::chrono::milliseconds(249));
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    step(std::chrono::milliseconds(1));
    EXPECT_EQ(load_settings(dir).nub_position, (ScreenPoint{120, 300}));
    EXPECT_EQ(app.handle().state<nub::NubState>().moves.load(), 3u);
}

// The window system reports the nub's own placement as a move like the user's: only the user's is saved,
// so a saved place on a display that is gone stays saved, and no place is saved before the user moves it.
TEST(Nub, ShowingTheNubSavesNoPlaceOfItsOwn) {
    struct Case {
        const char* name;
        std::optional<ScreenPoint> saved;
    };
    const Case cases[] = {{"a place on a display that is gone", ScreenPoint{-500, 100}}, {"no saved place", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopApp app;
        const auto dir = *app.handle().app_data_dir();
        if (c.saved) {
            ASSERT_TRUE(update_settings(dir, *c.saved));
        }
        auto nub = app.window(nub::NUB_WINDOW);
        nub::recording_started(app.handle());
        app.backend->pump();
        ASSERT_TRUE(*nub->is_visible());
        EXPECT_EQ(*nub->outer_position(), (PhysicalPosition{2788, 1169}));
        app.clock->advance(nub::SAVE_DELAY);
        app.backend->pump();
        EXPECT_EQ(load_settings(dir).nub_position, c.saved);
    }
}

TEST(Nub, AClickOpensTheMainWindow) {
    DesktopApp app;
    const auto answer = app.call("nub", "nub_open");
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_TRUE(main_window::is_focused(app.handle()));
}

}  // namespace
}  // namespace tandrel::ui
