/*
 * Checks when the program may restart itself for an update, whether it can replace its own bundle,
 * and how it comes back afterwards. The policy tests build an app on a simulated host, make it
 * busy or open a window, move the time forward and ask may_restart_now again. The bundle tests
 * need no app: they set the executable's path on the host and look at real folders in a temporary
 * directory. The last tests cover the command-line switch that a relaunch passes on, and the plain
 * restart used when a relaunch can't be started.
 */
#include "auth/sign_in.hpp"
#include "diagnostics/capture.hpp"
#include "recorder/recording_flag.hpp"
#include "ui/main_window.hpp"
#include "ui/prompt_panel.hpp"
#include "update_fixture.hpp"
#include "updates/bundle.hpp"
#include "updates/install.hpp"
#include "updates/restart_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tandrel::updates {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Holds no app of its own: a test builds one with the options it needs, or only a simulated host
// where paths are all that matter.
class RestartPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!updater::testing::minisign_available()) GTEST_SKIP() << "minisign is not installed";
    }
    // The main window as the main window's module creates it: the creation counts as a focus change.
    static std::shared_ptr<shell::Window> open_main_window(testing::UpdateApp& app, bool visible, bool focused) {
        shell::WindowOptions options;
        options.label = "main";
        options.visible = visible;
        options.focused = focused;
        auto window = app.handle().create_window(std::move(options));
        EXPECT_TRUE(window.has_value());
        // The 12-hour wait is measured from this moment, so time advanced after this call counts
        // in full.
        ui::main_window::note_focus_change(app.handle());
        app.backend->pump();
        return *window;
    }
};

TEST_F(RestartPolicy, EachBusyThingKeepsTheProgramFromRestarting) {
    testing::UpdateApp app({.watch = false});
    auto handle = app.handle();
    EXPECT_TRUE(may_restart_now(handle)) << "hidden (no main window) and nothing busy";

    struct Case {
        const char* name;
        std::function<std::function<void()>()> make_busy;  // answers how to undo it
    };
    const std::vector<Case> cases = {
        {"a recording holds the flag",
         [&] {
             // std::function needs a target it can copy, so the claim sits behind a shared
             // pointer: copies of the undo function share one claim, and resetting it through any
             // of them releases it.
             auto guard = std::make_shared<std::optional<recorder::RecordingFlagGuard>>(
                 recorder::RecordingFlagGuard::claim(recorder::shared_recording_flag(handle)));
             return [guard] { guard->reset(); };
         }},
        {"an upload is claimed",
         [&] {
             auto claim = std::make_shared<std::optional<upload::active::ClaimGuard>>(
                 handle.state<upload::active::ActiveUploads>().try_claim(Uuid::random_v4()));
             return [claim] { claim->reset(); };
         }},
        {"a sign-in runs",
         [&] {
             // This flag isn't part of the app, so it would stay set for later tests if the undo
             // step didn't clear it.
             auth::sign_in::SIGN_IN_RUNNING = true;
             return [] { auth::sign_in::SIGN_IN_RUNNING = false; };
         }},
        {"the prompt is on screen",
         [&] {
             EXPECT_TRUE(ui::show_prompt(handle, ui::PromptView::Message{ui::Notice::Saved, std::nullopt}));
             return [handle] { ui::hide_prompt(handle); };
         }},
    };
    // The cases share one app and run one at a time. The second check proves that the app is idle
    // again, so a refusal in the next case can only come from that case's own busy thing.
    for (const auto& c : cases) {
        auto undo = c.make_busy();
        EXPECT_FALSE(may_restart_now(handle)) << c.name;
        undo();
        app.backend->pump();
        EXPECT_TRUE(may_restart_now(handle)) << c.name << ", undone";
    }
}

TEST_F(RestartPolicy, ACallKeepsItBusyUntilDetectionsGraceTimeHasPassed) {
    testing::UpdateApp app({.watch = false, .detection = true});
    auto handle = app.handle();
    diagnostics::Capture capture;  // detection's own lines
    app.host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    app.host->start_input(700);
    // Detection gets up to three seconds to notice the call, and the loop stops as soon as it has.
    for (int i = 0; i < 3 && !ui::call_on_microphone(handle); ++i) app.advance(1s);
    ASSERT_TRUE(ui::call_on_microphone(handle));
    // A prompt on screen blocks a restart by itself, so it has to be gone before the refusal below
    // can be put down to the call.
    ui::hide_prompt(handle);  // the meeting prompt went away; the call itself still counts
    app.backend->pump();
    EXPECT_FALSE(may_restart_now(handle));

    app.host->stop_input(700);
    app.advance(1s);
    ui::hide_prompt(handle);
    EXPECT_FALSE(may_restart_now(handle)) << "within the grace time the call still holds the microphone";
    // Up to four more seconds, which with the one already passed allows five from the end of the
    // input to the end of the grace time.
    for (int i = 0; i < 4 && ui::call_on_microphone(handle); ++i) app.advance(1s);
    ui::hide_prompt(handle);
    app.backend->pump();
    EXPECT_TRUE(may_restart_now(handle));
}

TEST_F(RestartPolicy, AnOpenUnfocusedOrMinimisedWindowWaits12HoursAFocusedOneForever) {
    struct Case {
        const char* name;
        bool visible;
        bool focused;
        bool minimise;
        // The expected answers on both sides of the limit: 12 hours are 12 * 3600 = 43200 seconds,
        // so 43199 is the last second of waiting and 43200 the first at which a restart is
        // allowed.
        bool at_43199s;
        bool at_43200s;
    };
    const std::vector<Case> cases = {
        {"focused", true, true, false, false, false},
        {"visible, not focused", true, false, false, false, true},
        {"minimised", true, false, true, false, true},
        {"hidden", false, false, false, true, true},
    };
    for (const auto& c : cases) {
        testing::UpdateApp app({.watch = false});
        auto window = open_main_window(app, c.visible, c.focused);
        // The window is created visible and then minimised with no time passing in between. It
        // still counts as open, so it waits like an unfocused one, while a hidden window doesn't
        // wait at all.
        if (c.minimise) {
            ASSERT_TRUE(window->minimize());
        }
        app.backend->pump();
        app.advance(43199s);
        EXPECT_EQ(may_restart_now(app.handle()), c.at_43199s) << c.name;
        app.advance(1s);
        EXPECT_EQ(may_restart_now(app.handle()), c.at_43200s) << c.name;
        if (c.focused) {
            // 1043200 seconds in total, about twelve days: focus isn't a longer wait but a block
            // without a limit.
            app.advance(1000000s);
            EXPECT_FALSE(may_restart_now(app.handle())) << c.name << ": however long ago";
        }
    }
}

TEST_F(RestartPolicy, TheBundleIsThreeLevelsUpAndEndsInDotApp) {
    tandrel::testing::TempDir dir;
    fs::create_directories(dir / "Tandrel.app/Contents/MacOS");
    fs::create_directories(dir / "Tandrel.app/Resources/bin");
    fs::create_directories(dir / "Tandrel.App/Contents/MacOS");
    fs::create_directories(dir / "build/tests/updates");
    fs::create_directories(dir / "x.app/MacOS");
    struct Case {
        const char* name;
        fs::path executable;
        std::optional<fs::path> bundle;
    };
    // From "Tandrel.app/Contents/MacOS/Tandrel" the steps up are MacOS, Contents and Tandrel.app,
    // and only that last name is looked at. For "x.app/MacOS/Tandrel" the third step is already
    // the folder that holds x.app, so there is no bundle. Gone.app has the right shape but was not
    // created above, which shows that the folders must exist.
    const std::vector<Case> cases = {
        {"a regular bundle", dir / "Tandrel.app/Contents/MacOS/Tandrel", dir / "Tandrel.app"},
        {"inner names are not checked", dir / "Tandrel.app/Resources/bin/Tandrel", dir / "Tandrel.app"},
        {"the extension is case-sensitive", dir / "Tandrel.App/Contents/MacOS/Tandrel", std::nullopt},
        {"a build folder", dir / "build/tests/updates/updates_test", std::nullopt},
        {"two levels only", dir / "x.app/MacOS/Tandrel", std::nullopt},
        {"missing folders", dir / "Gone.app/Contents/MacOS/Tandrel", std::nullopt},
        {"too near the root", "/Tandrel", std::nullopt},
    };
    platform::sim::ScopedHost host;
    for (const auto& c : cases) {
        host->launches().set_executable(c.executable);
        EXPECT_EQ(bundle_path(), c.bundle) << c.name;
        // Without a bundle there is nothing to replace, so the silent path must be refused as
        // well.
        if (!c.bundle) {
            EXPECT_FALSE(can_replace_bundle_silently()) << c.name;
        }
    }
}

TEST_F(RestartPolicy, TheProbeNeverFollowsOrTruncatesWhatIsPlantedAndLeavesNothingBehind) {
    tandrel::testing::TempDir dir;
    fs::create_directories(dir / "Tandrel.app/Contents/MacOS");
    platform::sim::ScopedHost host;
    host->launches().set_executable(dir / "Tandrel.app/Contents/MacOS/Tandrel");
    // Lists the whole tree, and is called again after the probe to compare. Directory iteration
    // has no fixed order, so the names are sorted to make the two lists comparable.
    const auto before = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto listing = before();
    EXPECT_TRUE(can_replace_bundle_silently());
    EXPECT_EQ(before(), listing) << "both probe files are gone";

    // Someone plants a link under the probe's name, pointing at a file of the user's.
    const auto probe_name = ".update-probe-" + std::to_string(::getpid());
    updater::testing::write_file(dir / "precious", "keep me");
    // The probe writes in two places, inside the bundle and in the folder that contains it.
    // Planting the link in one at a time shows that a single blocked place is enough for a
    // refusal.
    for (const auto& folder : {dir / "Tandrel.app", dir.path()}) {
        fs::create_symlink(dir / "precious", folder / probe_name);
        EXPECT_FALSE(can_replace_bundle_silently()) << folder;
        EXPECT_EQ(updater::testing::read_file(dir / "precious"), "keep me") << "not truncated through the link";
        EXPECT_TRUE(fs::is_symlink(folder / probe_name)) << "what was planted is not ours to remove";
        // Clears the way for the next turn, which would otherwise be refused because of this link
        // and not its own.
        fs::remove(folder / probe_name);
    }
    // A plain file of that name is not truncated either.
    updater::testing::write_file(dir / "Tandrel.app" / probe_name, "someone's");
    EXPECT_FALSE(can_replace_bundle_silently());
    EXPECT_EQ(updater::testing::read_file(dir / "Tandrel.app" / probe_name), "someone's");
}

TEST_F(RestartPolicy, TheFirstRelaunchSwitchOnTheCommandLineDecides) {
    struct Case {
        std::vector<std::string> args;
        std::optional<ui::main_window::Reveal> reveal;
    };
    // Arguments are compared whole and in order, starting after the program's name. In the fourth
    // case "--verbose" is passed over, "--relaunch-behind" matches, and the "--relaunch-hidden"
    // after it no longer counts. A value, other letter case or a longer or shorter word makes it
    // no switch.
    const std::vector<Case> cases = {
        {{"tandrel"}, std::nullopt},
        {{"tandrel", "--relaunch-hidden"}, ui::main_window::Reveal::Hidden},
        {{"tandrel", "--relaunch-behind"}, ui::main_window::Reveal::Behind},
        {{"tandrel", "--verbose", "--relaunch-behind", "--relaunch-hidden"}, ui::main_window::Reveal::Behind},
        {{"tandrel", "--relaunch-hidden", "--relaunch-behind"}, ui::main_window::Reveal::Hidden},
        {{"--relaunch-hidden"}, std::nullopt},  // the program's own name is not a switch
        {{"tandrel", "--relaunch-hidden=1", "--RELAUNCH-BEHIND"}, std::nullopt},
        {{"tandrel", "--relaunch-hiddenly", "--relaunch"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(background_relaunch(c.args), c.reveal) << ::testing::PrintToString(c.args);
}

TEST_F(RestartPolicy, ARelaunchThatCannotStartTheNewInstanceFallsBackToTheRestart) {
    struct Case {
        const char* name;
        std::function<void(platform::sim::Launches&)> arrange;
        // Empty where no message is expected: running outside a bundle is an ordinary case that
        // goes straight to the restart, while a failing open command is reported first.
        std::optional<std::string> diagnostic;
    };
    const std::vector<Case> cases = {
        {"the open command cannot be started", [](auto& l) { l.fail_to_start_opener("no such file or directory"); },
         "updates: could not relaunch: could not start /usr/bin/open: no such file or directory"},
        {"the open command fails", [](auto& l) { l.fail_opener_with_status(1); },
         "updates: could not relaunch: /usr/bin/open exited with status 1"},
        {"no bundle", [](auto& l) { l.set_executable("/usr/bin/tandrel"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::UpdateApp app({.watch = false});
        c.arrange(app.host->launches());
        diagnostics::Capture capture;
        relaunch_behind(app.handle(), ui::main_window::Reveal::Behind);
        app.backend->pump();
        // The restart repeats the original command line, without the relaunch switch.
        EXPECT_THAT(*app.backend->restarted_with(), ElementsAre("tandrel")) << c.name;
        if (c.diagnostic) {
            EXPECT_THAT(capture.lines(), ElementsAre(*c.diagnostic)) << c.name;
        } else {
            EXPECT_TRUE(capture.lines().empty()) << c.name;
        }
    }
    // And when it works: the new instance gets the switch, and this one ends with 0.
    testing::UpdateApp app({.watch = false});
    relaunch_behind(app.handle(), ui::main_window::Reveal::Behind);
    app.backend->pump();
    EXPECT_THAT(app.host->launches().launched(), ElementsAre(platform::sim::Launch{app.bundle, {"--relaunch-behind"}}));
    EXPECT_EQ(app.app->exit_code(), 0);
    // A relaunch that worked must not also ask for a restart, or two new instances would be
    // started.
    EXPECT_FALSE(app.backend->restarted_with().has_value());
}

}  // namespace
}  // namespace tandrel::updates
