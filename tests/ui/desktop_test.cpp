/*
 * Drives the recording engine's desktop interface, found through the app handle, and checks what
 * arrives on the other side. Tray views are set through the interface, then read both as lines of
 * the headless menu and back as the engine's own view. Prompt views are checked by the panel's
 * visibility and by the events its page received. Google Test builds a fresh application for each
 * test, so no tray or prompt state carries over.
 */
#include "ui/desktop.hpp"

#include "prompt_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::ui {
namespace {

using ::testing::ElementsAre;

// What the recording engine asks, through the interface it looks up, lands in the tray and the prompt.
class Desktop : public ::testing::Test {
protected:
    std::shared_ptr<recorder::Desktop> desktop() { return recorder::desktop_of(shell_.handle()); }
    // Skips separators so that neighbouring entries are neighbouring lines, and puts the enabled
    // state into the text, so a wrongly enabled heading fails the same comparison as a wrong word.
    std::vector<std::string> menu_lines() {
        std::vector<std::string> out;
        for (const auto& item : shell_.backend->headless_tray("main")->menu().items) {
            if (item.kind == shell::MenuItem::Kind::Separator) continue;
            out.push_back((item.enabled ? "" : "(disabled) ") + item.text);
        }
        return out;
    }

    testing::PromptApp shell_;
};

TEST_F(Desktop, ThePromptInstallsTheInterfaceTheEngineFinds) {
    EXPECT_NE(std::dynamic_pointer_cast<DesktopInterface>(desktop()), nullptr);
}

TEST_F(Desktop, TheEnginesTrayViewsBecomeTheTraysAndComeBack) {
    const auto started = shell_.clock->utc_now();
    ASSERT_TRUE(desktop()->set_tray(recorder::tray_view::Recording{"Zoom call", started}).has_value());
    const auto lines = menu_lines();
    // Fatal on purpose: the next line copies up to begin() + 2, which would run past the end of a
    // shorter menu.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
                ElementsAre("(disabled) Recording Zoom call", "Stop recording"));
    EXPECT_EQ(recorder::describe(desktop()->tray_view()), "recording Zoom call");
    // The description holds only the title, so the start time needs its own check that it survives
    // the way there and back.
    EXPECT_EQ(std::get<recorder::tray_view::Recording>(desktop()->tray_view()).started_at, started);

    ASSERT_TRUE(desktop()->set_tray(recorder::tray_view::Finishing{}).has_value());
    EXPECT_EQ(describe(shell_.tray().view()), "Finishing");
    // The menu shows an application name, while the view read back still holds the bundle
    // identifier.
    ASSERT_TRUE(desktop()->set_tray(recorder::tray_view::Offering{"com.microsoft.teams2"}).has_value());
    EXPECT_EQ(menu_lines().front(), "Record Microsoft Teams");
    EXPECT_EQ(recorder::describe(desktop()->tray_view()), "offering com.microsoft.teams2");
    ASSERT_TRUE(desktop()->set_tray(recorder::tray_view::SignedOut{}).has_value());
    EXPECT_EQ(menu_lines().front(), "Sign in");

    ASSERT_TRUE(desktop()->set_failed(true).has_value());
    EXPECT_TRUE(shell_.tray().failed());
}

TEST_F(Desktop, TheEnginesPromptViewsAreShownAndHidden) {
    ASSERT_TRUE(desktop()->show_prompt(recorder::prompt_view::AutoStopCountdown{7}).has_value());
    // Replaces the countdown without hiding it first; the events below therefore hold no
    // "prompt-hidden" between the two views.
    ASSERT_TRUE(desktop()->show_prompt(recorder::prompt_view::Message{recorder::Notice::NeedsSystemAudio,
                                                                      permissions::Permission::SystemAudio})
                    .has_value());
    EXPECT_TRUE(*shell_.panel()->is_visible());
    desktop()->hide_prompt();
    EXPECT_FALSE(*shell_.panel()->is_visible());
    EXPECT_THAT(shell_.page_events(),
                ElementsAre(R"(prompt-view {"kind":"autoStopCountdown","secondsLeft":7})",
                            R"(prompt-view {"kind":"message","notice":"needsSystemAudio","allow":"systemAudio"})",
                            "prompt-hidden null"));
    // Every notice keeps its code on the way.
    for (int code = 0; code <= 9; ++code) {
        const auto notice = static_cast<recorder::Notice>(code);
        // The two sides have separate notice types, so they are compared by the name each gives
        // the same code.
        EXPECT_EQ(notice_name(std::get<PromptView::Message>(prompt_view_of(recorder::prompt_view::Message{notice, {}}).value).notice),
                  recorder::json_name(notice));
    }
}

TEST_F(Desktop, TheMicrophoneIsHeldOnlyWhatDetectionHolds) {
    EXPECT_FALSE(desktop()->uses_microphone("us.zoom.xos"));  // no detection thread here
    shell_.host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    EXPECT_TRUE(desktop()->is_app_running("us.zoom.xos"));
    EXPECT_FALSE(desktop()->is_app_running("com.microsoft.teams2"));
}

}  // namespace
}  // namespace tandrel::ui
