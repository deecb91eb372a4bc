/*
 * Checks what the recorder shows the user and how it keeps to one recording at a time. Prompts are
 * compared as the exact JSON text they produce, and notices by number, name and the permission
 * they offer. RecordingDesktop stands in for a real desktop by logging requests as lines of text,
 * which the test reads back and also receives through an observer. The recording flag is claimed
 * through a guard that can be moved and released.
 */
#include "recorder/desktop.hpp"
#include "recorder/recording_flag.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::recorder {
namespace {

using permissions::Permission;

TEST(PromptViews, AreWrittenAsThePromptPageReadsThem) {
    EXPECT_EQ(to_json(prompt_view::AutoStopCountdown{7}).dump(), R"({"kind":"autoStopCountdown","secondsLeft":7})");
    // The comparison is on the dumped text, so key names and key order both count, and a missing
    // permission must appear as null instead of being left out.
    EXPECT_EQ(to_json(prompt_view::Message{Notice::AudioOnly, Permission::Screen}).dump(),
              R"({"kind":"message","notice":"audioOnly","allow":"screen"})");
    EXPECT_EQ(to_json(prompt_view::Message{Notice::Saved, std::nullopt}).dump(),
              R"({"kind":"message","notice":"saved","allow":null})");
}

TEST(Notices, HaveTheirCodesAndOfferedPermissionsInOrder) {
    struct Case {
        Notice notice;
        const char* name;
        std::optional<Permission> allow;
    };
    const std::vector<Case> cases{
        {Notice::Saved, "saved", std::nullopt},
        {Notice::TooShort, "tooShort", std::nullopt},
        {Notice::UploadFailed, "uploadFailed", std::nullopt},
        {Notice::UploadPaused, "uploadPaused", std::nullopt},
        {Notice::AudioOnly, "audioOnly", Permission::Screen},
        {Notice::NeedsMicrophone, "needsMicrophone", Permission::Microphone},
        {Notice::NeedsSystemAudio, "needsSystemAudio", Permission::SystemAudio},
        {Notice::NeedsScreen, "needsScreen", Permission::Screen},
        {Notice::NoCallWindow, "noCallWindow", std::nullopt},
        {Notice::NoPicture, "noPicture", std::nullopt},
    };
    // A row's position must equal the notice's numeric value, so inserting or reordering
    // enumerators fails here until the table follows.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].notice), i);
        EXPECT_EQ(json_name(cases[i].notice), cases[i].name);
        EXPECT_EQ(offered_permission(cases[i].notice), cases[i].allow) << cases[i].name;
    }
}

TEST(RecordingDesktop, RemembersWhatItWasAskedInOrder) {
    auto desktop = std::make_shared<RecordingDesktop>();
    std::vector<std::string> observed;
    desktop->set_observer([&](const std::string& line) { observed.push_back(line); });
    {
        // The returned object holds the dock. Its destruction at the end of the block logs
        // "undock", which is why that line follows "hide prompt".
        auto docked = desktop->dock();
        EXPECT_TRUE(desktop->docked());
        ASSERT_TRUE(desktop->set_tray(tray_view::Recording{"Zoom", {}}));
        desktop->nub_recording_started();
        // Level updates add no line to the log; they are counted apart, as level_ticks shows
        // below.
        desktop->nub_show_levels(false, 0.5f, 0.25f);
        ASSERT_TRUE(desktop->show_prompt(prompt_view::AutoStopCountdown{3}));
        desktop->hide_prompt();
    }
    EXPECT_FALSE(desktop->docked());
    // The refused call must leave no trace: the view stays at Recording and no line is logged.
    desktop->fail_next_tray("no menu");
    EXPECT_FALSE(desktop->set_tray(tray_view::Finishing{}));
    EXPECT_EQ(desktop->tray_view(), (TrayView{tray_view::Recording{"Zoom", {}}}));
    const std::vector<std::string> expected{"dock", "tray recording Zoom", "nub on", "prompt autoStopCountdown 3",
                                            "hide prompt", "undock"};
    EXPECT_EQ(desktop->calls(), expected);
    EXPECT_EQ(observed, expected);
    EXPECT_EQ(desktop->level_ticks(), 1u);
}

TEST(RecordingFlag, OneClaimAtATimeAndTheGuardGivesItBack) {
    auto flag = std::make_shared<RecordingFlag>();
    auto first = RecordingFlagGuard::claim(flag);
    ASSERT_TRUE(first);
    EXPECT_FALSE(RecordingFlagGuard::claim(flag));
    auto moved = std::move(*first);
    // Destroying the guard that was moved from must not free the flag, because the claim now
    // belongs to moved.
    first.reset();
    EXPECT_TRUE(flag->is_held());
    moved.release();
    EXPECT_FALSE(flag->is_held());
    EXPECT_TRUE(RecordingFlagGuard::claim(flag));
}

}  // namespace
}  // namespace tandrel::recorder
