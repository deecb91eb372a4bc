/*
 * Drives an update check the way a user does, by clicking the tray's menu item, and compares what
 * the menu, the dialogs, the diagnostics and the bundle on disk show afterwards. A test first
 * publishes a release or scripts a fault on the app's local service, then clicks, then lets the
 * app settle before it looks. Holding the pending-update lock or a recording flag freezes the flow
 * at a chosen point, so that the waiting states can be seen. The menu is read back as text lines,
 * and only those of the update group are compared.
 */
#include "diagnostics/capture.hpp"
#include "recorder/recording_flag.hpp"
#include "update_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::updates {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using local_service::Fault;
using local_service::Route;

// The user's check, started from the tray's menu as the user clicks it (no background loop runs).
class UserCheck : public ::testing::Test {
protected:
    // When minisign is missing, the skip leaves app_ empty. GoogleTest then doesn't run the test
    // body, which is why the tests may dereference app_ without checking it.
    void SetUp() override {
        if (!updater::testing::minisign_available()) GTEST_SKIP() << "minisign is not installed";
        app_.emplace(testing::UpdateAppOptions{.watch = false});
    }
    // Clicks the item of the update group, "Check for updates" or "Update to {}".
    void click() {
        // Both labels belong to the one item id "check_updates", so the same click starts a first
        // check or accepts a release already shown.
        ASSERT_TRUE(app_->backend->click_menu_item("main", "check_updates"));
        app_->backend->pump();
    }
    std::vector<std::string> update_lines() const {
        // The menu's lines between the version label and "Quit".
        auto menu = app_->menu();
        std::vector<std::string> out;
        // The flag is set after the push and "Quit" ends the loop before it, so neither border
        // line is returned. A menu of "label Tandrel v1.2.3", "item Check for updates", "item
        // Quit" gives just "item Check for updates".
        bool in = false;
        for (const auto& line : menu) {
            if (line == "item Quit") break;
            if (in) out.push_back(line);
            if (line.starts_with("label Tandrel v")) in = true;
        }
        return out;
    }
    std::optional<testing::UpdateApp> app_;
};

TEST_F(UserCheck, TheTraysUpdateEntriesFollowAWholeCheckThatFindsNothing) {
    auto& app = *app_;
    app.publish("1.2.3");
    EXPECT_THAT(update_lines(), ElementsAre("item Check for updates"));
    // The lock is held (a background pass runs), so the check waits, but the tray shows it at once.
    auto held = app.handle().state<PendingUpdate>().try_lock();
    click();
    EXPECT_THAT(update_lines(), ElementsAre("label Checking for updates\u2026"));
    // The check takes its turn on the lock before it asks for the manifest, so nothing has been
    // requested yet.
    EXPECT_EQ(app.manifest_requests(), 0u);
    // The menu has no clickable update item now; a click that still arrives does nothing.
    updates::check(app.handle());
    app.backend->pump();
    held.reset();
    ASSERT_TRUE(app.settle());
    // One request for two calls of check: the second was dropped while the first waited, not
    // queued behind it.
    EXPECT_EQ(app.manifest_requests(), 1u);
    EXPECT_THAT(update_lines(), ElementsAre("label Latest version (just checked!)", "item Check for updates"));
    EXPECT_THAT(app.dialogs(), IsEmpty());
}

TEST_F(UserCheck, EachOutcomeShowsItsStateAndDialog) {
    struct Case {
        const char* name;
        std::function<void(testing::UpdateApp&)> arrange;
        std::vector<std::string> lines;        // the update entries afterwards
        std::vector<std::string> dialogs;
        std::vector<std::string> diagnostics;  // the start of each line
    };
    const std::string check_failed = "Tandrel: Could not check for updates. Try again later.";
    const std::string after_recording = "Tandrel: The update installs once the recording has stopped.";
    const std::string install_failed = "Tandrel: The update could not be installed. Try again later.";
    // Lives outside the cases because the guard must still be held after arrange has returned,
    // while the click is being handled.
    std::optional<recorder::RecordingFlagGuard> recording;
    const std::vector<Case> cases = {
        {"the manifest cannot be had", [](auto& a) { a.service->script(Route::UpdateManifest, Fault::answer(500, "x", "text/plain")); },
         {"item Check for updates"}, {check_failed},
         {"updates: checking failed: the update manifest was answered with 500 Internal Server Error"}},
        {"a release while a recording runs",
         [&](auto& a) {
             a.publish("1.3.0");
             recording = recorder::RecordingFlagGuard::claim(recorder::shared_recording_flag(a.handle()));
         },
         {"item Update to 1.3.0"}, {after_recording}, {}},
        {"the download fails",
         [](auto& a) {
             a.publish("1.3.0");
             a.service->script(Route::UpdateArchive, Fault::cut_answer());
         },
         {"item Check for updates"}, {install_failed}, {"updates: downloading failed: could not download the update"}},
        {"the archive was changed on the way",
         [](auto& a) {
             a.publish("1.3.0");
             a.service->script(Route::UpdateArchive, Fault::tamper());
         },
         {"item Check for updates"}, {install_failed},
         {"updates: downloading failed: the update's signature is not valid: the signature does not match the data"}},
        {"an older release with its own good signature offered as a newer one",
         [](auto& a) { a.publish_as("9.9.9", "1.1.0"); }, {"item Check for updates"}, {install_failed},
         {"updates: installing failed: the update's bundle carries another version than 9.9.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the app of SetUp or of the previous case, so dialogs, a kept release and
        // scripted faults don't carry over.
        app_.emplace(testing::UpdateAppOptions{.watch = false});
        auto& app = *app_;
        c.arrange(app);
        // Begins after arrange, so the lines counted below come from the click onwards.
        diagnostics::Capture capture;
        click();
        ASSERT_TRUE(app.settle());
        EXPECT_EQ(update_lines(), c.lines);
        EXPECT_EQ(app.dialogs(), c.dialogs);
        auto lines = capture.lines();
        // Equal sizes make the indexing below valid, and a case with no diagnostics thereby
        // demands silence.
        ASSERT_EQ(lines.size(), c.diagnostics.size());
        // rfind with position 0 can match only at the start, so this is a prefix test and the rest
        // of a line may vary.
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.diagnostics[i], 0), 0u) << lines[i];
        EXPECT_EQ(updater::testing::read_file(app.bundle / "Contents/MacOS/Tandrel"), "program 1.2.3");
        EXPECT_FALSE(app.backend->restarted_with().has_value());
        recording.reset();
    }
}

TEST_F(UserCheck, UpdateToChecksAgainInstallsWhatItFindsAndRestartsWithTheSameCommandLine) {
    auto& app = *app_;
    app.publish("1.3.0");
    // With a recording running, the first click can only find and keep 1.3.0; without it the
    // install would start at once.
    auto recording = recorder::RecordingFlagGuard::claim(recorder::shared_recording_flag(app.handle()));
    click();
    ASSERT_TRUE(app.settle());
    EXPECT_THAT(update_lines(), ElementsAre("item Update to 1.3.0"));
    recording.reset();

    app.publish("1.4.0");  // newer than the one shown
    click();
    ASSERT_TRUE(app.backend->pump_until([&] { return app.backend->restarted_with().has_value(); }));
    EXPECT_THAT(*app.backend->restarted_with(), ElementsAre("tandrel"));
    // 1.4.0 rather than the 1.3.0 on the label shows that the click fetched the manifest again
    // instead of installing the kept release.
    EXPECT_EQ(updater::testing::read_file(app.bundle / "Contents/MacOS/Tandrel"), "program 1.4.0");
    EXPECT_THAT(update_lines(), ElementsAre("label Installing 1.4.0\u2026"));
    EXPECT_THAT(app.host->launches().launched(), IsEmpty()) << "a user's install restarts, it does not relaunch";
}

TEST_F(UserCheck, AFailedCheckKeepsShowingTheKeptRelease) {
    auto& app = *app_;
    app.publish("1.3.0");
    auto recording = recorder::RecordingFlagGuard::claim(recorder::shared_recording_flag(app.handle()));
    click();
    ASSERT_TRUE(app.settle());
    app.service->script(Route::UpdateManifest, Fault::not_json());
    click();
    ASSERT_TRUE(app.settle());
    // With nothing kept, a failed check falls back to "Check for updates"; here 1.3.0 from the
    // first click survives the unreadable manifest.
    EXPECT_THAT(update_lines(), ElementsAre("item Update to 1.3.0"));
    EXPECT_THAT(app.dialogs(), ElementsAre("Tandrel: The update installs once the recording has stopped.",
                                           "Tandrel: Could not check for updates. Try again later."));
}

}  // namespace
}  // namespace tandrel::updates
