// Docking the main window beside the call and back, on the headless shell with the window server's
// records: the docked frames of the worked figures, the AppKit calls (level, collection behaviour,
// ordering, the animated frame in points of the monitor the frame lies on), and the exact way back.

#include "desktop_fixture.hpp"

#include "ui/panel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::ui {
namespace {

using dock::Frame;
using platform::appkit::NSRect;
using testing::DesktopApp;
using ::testing::Contains;
using ::testing::IsEmpty;

shell::Monitor monitor(shell::PhysicalPosition at, shell::PhysicalSize size, int top_bar, double scale) {
    return shell::Monitor{"m", at, size, {{at.x, at.y + top_bar}, {size.width, size.height - top_bar}}, scale};
}

TEST(DockGeometry, DockedFrameAtTheRightEdgeAtFullHeight) {
    struct Case {
        shell::WorkArea area;
        double scale;
        Frame expected;
    };
    const std::vector<Case> cases = {
        {{{0, 50}, {2880, 1750}}, 2, {1880, 50, 1000, 1750}},     // 907.2 -> 907 < 1,000
        {{{0, 25}, {3840, 2135}}, 1, {2630, 25, 1210, 2135}},     // 1,209.6 -> 1,210
        {{{100, 0}, {900, 1000}}, 2, {100, 0, 900, 1000}},        // narrower than 500 points: all of it
        {{{-1920, 0}, {1920, 1050}}, 1, {-1920 + 1920 - 605, 0, 605, 1050}},  // 604.8 -> 605
    };
    for (const auto& c : cases) {
        shell::Monitor m{"m", c.area.position, c.area.size, c.area, c.scale};
        EXPECT_EQ(dock::docked_frame(m), c.expected) << c.area.size.width;
    }
}

TEST(DockGeometry, FramesGoToPointsInTheScaleOfTheMonitorTheyLieOn) {
    // A scale-2 built-in display and a scale-1 display to its right.
    const std::vector<shell::Monitor> monitors = {monitor({0, 0}, {2880, 1800}, 50, 2),
                                                  monitor({2880, 0}, {1920, 1080}, 0, 1)};
    const double primary_height = 900;
    EXPECT_EQ(panel::points_frame({1880, 50, 1000, 1750}, monitors, primary_height, 2), (NSRect{940, 0, 500, 875}));
    // A frame on the scale-1 display keeps its pixels there, whatever the window's scale was before the move.
    EXPECT_EQ(panel::points_frame({3000, 100, 800, 600}, monitors, primary_height, 2), (NSRect{3000, 200, 800, 600}));
    // On no attached monitor: the window's own scale.
    EXPECT_EQ(panel::points_frame({-3000, 0, 800, 600}, monitors, primary_height, 2), (NSRect{-1500, 600, 400, 300}));
}

class Docking : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Front));
        app.backend->pump();
        window = app.main();
        before = *dock::current_frame(*window);
    }
    platform::NativeWindowRecord record() const { return app.record(window); }
    std::optional<Frame> remembered() {
        auto& docking = app.handle().state<dock::Docking>();
        std::lock_guard lock(docking.mutex);
        return docking.remembered;
    }

    DesktopApp app;
    std::shared_ptr<shell::headless::HeadlessWindow> window;
    Frame before;
};

TEST_F(Docking, TheMainWindowFloatsBesideTheCallAndComesBackExactly) {
    ASSERT_TRUE(window->maximize());
    {
        auto guard = dock::DockedForRecording::dock(app.handle());
        app.backend->pump();
        EXPECT_FALSE(*window->is_maximized());
        EXPECT_EQ(*dock::current_frame(*window), (Frame{1880, 50, 1000, 1750}));
        EXPECT_EQ(*window->min_inner_size(), std::nullopt);
        EXPECT_TRUE(*window->is_always_on_top());
        EXPECT_TRUE(window->on_all_workspaces());
        const auto docked = record();
        EXPECT_EQ(docked.level, 3);
        EXPECT_EQ(docked.collection_behavior, 257u);
        EXPECT_THAT(docked.orders, Contains("front regardless"));
        ASSERT_FALSE(docked.frames.empty());
        EXPECT_EQ(docked.frames.back().frame, (NSRect{940, 0, 500, 875}));
        EXPECT_TRUE(docked.frames.back().animate);
        EXPECT_TRUE(docked.frames.back().display);
        EXPECT_EQ(remembered(), before);
    }
    app.backend->pump();
    EXPECT_EQ(*dock::current_frame(*window), before);
    EXPECT_EQ(*window->min_inner_size(), (shell::LogicalSize{960, 640}));
    EXPECT_FALSE(*window->is_always_on_top());
    EXPECT_FALSE(window->on_all_workspaces());
    const auto released = record();
    EXPECT_EQ(released.level, 0);
    EXPECT_EQ(released.collection_behavior, 0u);
    EXPECT_EQ(remembered(), std::nullopt);
}

TEST_F(Docking, ASecondDockingKeepsTheFirstFrameAndOneUndockRestoresIt) {
    auto first = dock::DockedForRecording::dock(app.handle());
    app.backend->pump();
    auto second = dock::DockedForRecording::dock(app.handle());
    app.backend->pump();
    EXPECT_EQ(remembered(), before);
    { auto dropped = std::move(second); }
    app.backend->pump();
    EXPECT_EQ(*dock::current_frame(*window), before);
    { auto dropped = std::move(first); }  // nothing remembered any more: nothing moves
    app.backend->pump();
    EXPECT_EQ(*dock::current_frame(*window), before);
}

TEST_F(Docking, AFullScreenWindowStaysAndTheUndockDoesNothing) {
    ASSERT_TRUE(window->set_fullscreen(true));
    const auto frames = record().frames.size();
    {
        auto guard = dock::DockedForRecording::dock(app.handle());
        app.backend->pump();
        EXPECT_EQ(remembered(), std::nullopt);
    }
    app.backend->pump();
    EXPECT_EQ(record().frames.size(), frames);
    EXPECT_EQ(record().level, 0);
    EXPECT_EQ(*dock::current_frame(*window), before);
    EXPECT_EQ(*window->min_inner_size(), (shell::LogicalSize{960, 640}));
}

TEST_F(Docking, TheWayBackIsMadeInTheScaleOfTheMonitorOfTheRememberedFrame) {
    // The window was on a scale-1 display to the right and is docked on the scale-2 one.
    app.backend->set_monitors({shell::headless::Options::default_monitor(), monitor({2880, 0}, {1920, 1080}, 0, 1)});
    {
        auto& docking = app.handle().state<dock::Docking>();
        std::lock_guard lock(docking.mutex);
        docking.remembered = Frame{3000, 100, 800, 600};
    }
    dock::undock(app.handle());
    app.backend->pump();
    ASSERT_FALSE(record().frames.empty());
    EXPECT_EQ(record().frames.back().frame, (NSRect{3000, 200, 800, 600}));
    EXPECT_EQ(*window->outer_position(), (shell::PhysicalPosition{3000, 100}));
}

TEST(DockWithoutWindow, NothingIsRememberedAndTheGuardIsGiven) {
    DesktopApp app;
    auto guard = dock::DockedForRecording::dock(app.handle());
    auto& docking = app.handle().state<dock::Docking>();
    std::lock_guard lock(docking.mutex);
    EXPECT_EQ(docking.remembered, std::nullopt);
}

}  // namespace
}  // namespace tandrel::ui
