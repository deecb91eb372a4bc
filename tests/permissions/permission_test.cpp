/*
 * Tests which answer plan gives for a capture target and three permission states, how a permission
 * is read from and written to JSON, and which settings address belongs to it. The plan cases run
 * through one table, and a failing row prints its name.
 */
#include "permissions/permission.hpp"

#include <gtest/gtest.h>

namespace tandrel::permissions {
namespace {

namespace target = records::target;
using S = PermissionState;

struct PlanCase {
    const char* name;
    records::CaptureTarget target;
    States states;  // microphone, screen, system audio
    Plan expected;
};

// The order shows in the rows where two permissions are open: a refused microphone hides an
// unasked system audio, and an unasked microphone comes up before a refused screen. A call window
// lacking the screen turns into call audio, so system audio then decides between Downgraded, Ask
// and Denied; with the screen granted, even a refused system audio leaves it Ready.
TEST(PlanFor, AskingAndRefusalFollowTheNeededOrder) {
    const std::vector<PlanCase> cases{
        {"a call window without the screen is downgraded", target::CallWindow{"us.zoom.xos"},
         {S::Granted, S::NotAsked, S::Granted}, plan_answer::Downgraded{target::CallAudio{"us.zoom.xos"}}},
        {"a call window with the screen is ready", target::CallWindow{"us.zoom.xos"},
         {S::Granted, S::Granted, S::Denied}, plan_answer::Ready{target::CallWindow{"us.zoom.xos"}}},
        {"a downgraded call window needs system audio", target::CallWindow{"us.zoom.xos"},
         {S::Granted, S::Denied, S::Denied}, plan_answer::Denied{Permission::SystemAudio}},
        {"a downgraded call window asks for system audio", target::CallWindow{"us.zoom.xos"},
         {S::Granted, S::NotAsked, S::NotAsked}, plan_answer::Ask{Permission::SystemAudio}},
        {"the microphone comes before a refused screen", target::Screen{}, {S::NotAsked, S::Denied, S::Granted},
         plan_answer::Ask{Permission::Microphone}},
        {"a screen recording asks for the screen", target::Screen{}, {S::Granted, S::NotAsked, S::Denied},
         plan_answer::Ask{Permission::Screen}},
        {"a screen recording is never downgraded", target::Screen{}, {S::Granted, S::Denied, S::Granted},
         plan_answer::Denied{Permission::Screen}},
        {"an audio recording ignores the screen", target::Audio{}, {S::Granted, S::Denied, S::Granted},
         plan_answer::Ready{target::Audio{}}},
        {"call audio needs system audio", target::CallAudio{"us.zoom.xos"}, {S::Granted, S::Granted, S::NotAsked},
         plan_answer::Ask{Permission::SystemAudio}},
        {"a refused microphone is reported first", target::CallAudio{"us.zoom.xos"},
         {S::Denied, S::Granted, S::NotAsked}, plan_answer::Denied{Permission::Microphone}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan(c.target, c.states), c.expected) << c.name;
}

TEST(PermissionJson, ReadsTheThreeNamesExactly) {
    EXPECT_EQ(*read_permission("microphone"), Permission::Microphone);
    EXPECT_EQ(*read_permission("screen"), Permission::Screen);
    EXPECT_EQ(*read_permission("systemAudio"), Permission::SystemAudio);
    // An object with the name as its key and null as its value reads the same as the bare string.
    EXPECT_EQ(*read_permission(nlohmann::json{{"systemAudio", nullptr}}), Permission::SystemAudio);
    // Matching is case sensitive, and a value that is not a string gives an error result rather
    // than an exception.
    for (const auto& bad : {nlohmann::json("systemaudio"), nlohmann::json("SystemAudio"), nlohmann::json("camera"),
                            nlohmann::json(2)}) {
        EXPECT_FALSE(read_permission(bad)) << bad.dump();
    }
    EXPECT_EQ(read_permission("camera").error().message,
              R"(unknown value "camera", expected one of "microphone", "screen", "systemAudio")");
    // An empty optional is written as JSON null, so no permission stays distinct from the three
    // names.
    EXPECT_EQ(to_json(std::optional<Permission>{}), nullptr);
    EXPECT_EQ(to_json(Permission::SystemAudio), "systemAudio");
}

TEST(SettingsPanes, SystemAudioSharesTheScreenCapturePane) {
    EXPECT_EQ(settings_address(Permission::Microphone),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
    EXPECT_EQ(settings_address(Permission::Screen),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
    EXPECT_EQ(settings_address(Permission::SystemAudio), settings_address(Permission::Screen));
}

}  // namespace
}  // namespace tandrel::permissions
