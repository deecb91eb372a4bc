/*
 * Runs the whole program through its background update loop on virtual time and judges it from
 * outside: requests the local service counted, diagnostic lines, the update state shown, launches
 * on the simulated host and the bytes of the installed program. Tests publish a release, then step
 * the clock. Where the program should keep running they use pass(), which also waits for update
 * work to finish. Where an install should succeed they use advance() and then serve the main
 * thread until an exit code appears, because the state stays at Installing and settle() waits for
 * that to go away.
 */
#include "common/uuid.hpp"
#include "diagnostics/capture.hpp"
#include "recorder/recording_flag.hpp"
#include "update_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tandrel::updates {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using local_service::Fault;
using local_service::Route;

class BackgroundUpdates : public ::testing::Test {
protected:
    // UpdateApp creates its signing key in its constructor, which needs the minisign tool, so the
    // check comes first. A skip in SetUp also keeps the test body from running, so no test
    // dereferences an empty app_.
    void SetUp() override {
        if (!updater::testing::minisign_available()) GTEST_SKIP() << "minisign is not installed";
        app_.emplace();
    }
    // Optional so that SetUp can skip without building a program, and so that table tests can call
    // emplace() for each case: that destroys the old program, host and service before the new ones
    // are built, and virtual time starts afresh.
    std::optional<testing::UpdateApp> app_;
};

TEST_F(BackgroundUpdates, ChecksFirstAfter20sThenEvery21600sAndAFailedCheckDoesNotShortenTheWait) {
    auto& app = *app_;
    diagnostics::Capture capture;
    app.pass(19s);
    EXPECT_EQ(app.manifest_requests(), 0u);
    app.pass(1s);  // t = 20 s: nothing published yet, the manifest is answered 404
    EXPECT_EQ(app.manifest_requests(), 1u);
    EXPECT_THAT(capture.lines(),
                ElementsAre("updates: the background check failed: the update manifest was answered with 404 Not Found"));
    // A failed background check leaves the shown state alone; the failure appears in the
    // diagnostics.
    EXPECT_EQ(app.updates(), "Idle");

    app.publish("1.2.3");  // the running version: nothing to offer
    // Ends at t = 21,619 s, one second before 20 + 21,600.
    app.pass(21599s);
    EXPECT_EQ(app.manifest_requests(), 1u) << "a failed check waits the whole interval";
    app.pass(1s);  // t = 21,620 s
    EXPECT_EQ(app.manifest_requests(), 2u);
    EXPECT_EQ(app.updates(), "UpToDate");
    // Ends at t = 43,219 s; the next check is due at 43,220 s, so a successful check is followed
    // by the same wait as a failed one.
    app.pass(21599s);
    EXPECT_EQ(app.manifest_requests(), 2u);
    app.pass(1s);
    EXPECT_EQ(app.manifest_requests(), 3u);
}

TEST_F(BackgroundUpdates, AFailedDownloadForgetsTheReleaseAndTheNextCheckComes900sLaterThenInstallsSilently) {
    auto& app = *app_;
    app.publish("1.3.0");
    // The fault is used up by the first download, so the one at t = 920 s gets the real archive.
    app.service->script(Route::UpdateArchive, Fault::answer(500, "oops", "text/plain"));
    diagnostics::Capture capture;
    app.pass(20s);
    EXPECT_EQ(app.archive_requests(), 1u);
    EXPECT_THAT(capture.lines(), ElementsAre("updates: the background download failed: the update download was answered "
                                             "with 500 Internal Server Error"));
    // The tray goes on offering the version although the loop has dropped the release.
    EXPECT_EQ(app.updates(), "Available(1.3.0)");
    EXPECT_EQ(app.host->launches().launched().size(), 0u);

    app.pass(899s);  // t = 919 s: passes ran, but no check was due and nothing is kept
    EXPECT_EQ(app.manifest_requests(), 1u);
    EXPECT_EQ(app.archive_requests(), 1u);

    // t = 920 s: the check finds the release again; the program is hidden and nothing is busy, so it installs
    // at once and relaunches the bundle hidden.
    app.advance(1s);
    ASSERT_TRUE(app.backend->pump_until([&] { return app.app->exit_code().has_value(); }));
    EXPECT_EQ(app.manifest_requests(), 2u);
    EXPECT_EQ(updater::testing::read_file(app.bundle / "Contents/MacOS/Tandrel"), "program 1.3.0");
    EXPECT_THAT(app.host->launches().launched(),
                ElementsAre(platform::sim::Launch{app.bundle, {"--relaunch-hidden"}}));
    EXPECT_EQ(app.app->exit_code(), 0);
    EXPECT_EQ(app.updates(), "Installing(1.3.0)");
    EXPECT_TRUE(recorder::shared_recording_flag(app.handle())->is_held()) << "no recording starts while the program ends";
    // The relaunch goes through the host's launcher, checked above, and not through the backend's
    // own restart.
    EXPECT_FALSE(app.backend->restarted_with().has_value());
}

TEST_F(BackgroundUpdates, ARecordingKeepsTheReleaseUntilItEndsThenTheNextPassInstallsIt) {
    auto& app = *app_;
    app.publish("1.3.0");
    // Claims the flag that the program itself shares, so the update policy sees a recording in
    // progress without a recorder running.
    auto flag = recorder::RecordingFlagGuard::claim(recorder::shared_recording_flag(app.handle()));
    ASSERT_TRUE(flag);
    app.pass(20s);
    EXPECT_EQ(app.updates(), "Available(1.3.0)");
    EXPECT_EQ(app.archive_requests(), 0u) << "nothing is downloaded while the program may not restart";
    // t = 320 s: passes have come and gone, and the release found at 20 s is still waiting for the
    // flag.
    app.pass(300s);
    EXPECT_EQ(app.archive_requests(), 0u);
    EXPECT_EQ(app.manifest_requests(), 1u);

    flag->release();  // the recording ends: the next pass installs, without checking again
    // t = 350 s, far from the next check at 21,620 s, so an install here must come from the kept
    // release.
    app.advance(30s);
    ASSERT_TRUE(app.backend->pump_until([&] { return app.app->exit_code().has_value(); }));
    EXPECT_EQ(app.manifest_requests(), 1u);
    EXPECT_EQ(app.archive_requests(), 1u);
    EXPECT_EQ(updater::testing::read_file(app.bundle / "Contents/MacOS/Tandrel"), "program 1.3.0");
}

TEST_F(BackgroundUpdates, AReleaseThatCannotBeInstalledIsForgottenAndTheOldBundleKept) {
    // Correctly signed archives that verify but must not install.
    struct Case {
        const char* name;
        std::function<void(testing::UpdateApp&)> publish;
        std::string diagnostic;
    };
    const std::vector<Case> cases = {
        {"the content is not a bundle",
         [](auto& a) {
             // One file at the top level and no folder. The signature below covers exactly these
             // bytes, so the refusal comes from the install step and not from verification.
             auto archive = updater::testing::make_archive({updater::testing::ArchiveEntry::file("evil", "x")});
             auto url = a.service->publish_update_archive("bad.tar.gz", archive);
             nlohmann::json manifest = {
                 {"version", "1.3.0"},
                 {"platforms", {{std::string(updater::platform_key()), {{"url", url}, {"signature", a.key->sign(archive)}}}}}};
             a.service->publish_update_manifest(manifest.dump());
         },
         "updates: installing failed: the archive's top-level folder is not an application bundle"},
        {"an older release offered as a newer one", [](auto& a) { a.publish_as("9.9.9", "1.1.0"); },
         "updates: installing failed: the update's bundle carries another version than 9.9.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.emplace();
        auto& app = *app_;
        c.publish(app);
        diagnostics::Capture capture;
        app.pass(20s);
        EXPECT_THAT(capture.lines(), ElementsAre(c.diagnostic));
        // Unlike a failed download, which leaves Available showing, a failed install takes the
        // offer back.
        EXPECT_EQ(app.updates(), "Idle");
        // An install that fails must give the recording flag back, or no recording could start in
        // the program that keeps running.
        EXPECT_FALSE(recorder::shared_recording_flag(app.handle())->is_held());
        EXPECT_EQ(updater::testing::read_file(app.bundle / "Contents/MacOS/Tandrel"), "program 1.2.3");
        EXPECT_TRUE(app.host->launches().launched().empty());
        EXPECT_TRUE(app.dialogs().empty()) << "a background install tells nobody";
        app.pass(30s);
        EXPECT_EQ(app.archive_requests(), 1u) << "the release was forgotten";
    }
}

TEST_F(BackgroundUpdates, AUsersCheckShowsJustCheckedUntilABackgroundCheckFindsNothingAgain) {
    auto& app = *app_;
    app.publish("1.2.3");
    // Clicked at t = 0, so this is the first manifest request; the background check still comes at
    // 20 s and makes the second.
    ASSERT_TRUE(app.backend->click_menu_item("main", "check_updates"));
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(app.updates(), "UpToDate(just checked)");
    app.pass(20s);
    EXPECT_EQ(app.manifest_requests(), 2u);
    EXPECT_EQ(app.updates(), "UpToDate");
}

TEST_F(BackgroundUpdates, TheSameReleaseFoundAgainKeepsItsArchiveAndANewSignatureIsDownloadedAgain) {
    struct Case {
        const char* name;
        std::function<void(testing::UpdateApp&)> between_checks;
        // Archive requests expected over the whole case, the first download included.
        std::size_t downloads;
    };
    const std::vector<Case> cases = {
        {"the same release", [](auto&) {}, 1},
        {"the same version signed again", [](auto& a) { a.publish("1.3.0", "timestamp:1797500000\tfile:Tandrel.app.tar.gz"); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.emplace();
        auto& app = *app_;
        app.publish("1.3.0");
        // The first check downloads the archive; an upload starts meanwhile, so the release stays kept, with
        // its archive, instead of being installed.
        app.service->script(Route::UpdateArchive, Fault::delay_by(10s));
        // Not pass(): the delayed answer needs 10 s more of virtual time, so settle() would wait
        // for a quiet service while the clock stands still.
        app.advance(20s);
        ASSERT_TRUE(app.backend->pump_until([&] { return app.service->held_exchanges() > 0; }));
        // Claimed while the download is held, so the check had already found the program free and
        // begun fetching; the claim then stops the install.
        std::optional<upload::active::ClaimGuard> upload = app.handle().state<upload::active::ActiveUploads>().try_claim(Uuid::random_v4());
        ASSERT_TRUE(upload);
        app.pass(10s);
        EXPECT_EQ(app.archive_requests(), 1u);
        EXPECT_EQ(app.updates(), "Available(1.3.0)");

        c.between_checks(app);
        // t = 21,630 s, which is 21,600 s after the first download ended and so late enough
        // whether the wait counts from the start or the end of that work.
        app.pass(21600s);  // the next check finds 1.3.0 again
        EXPECT_EQ(app.manifest_requests(), 2u);
        // Gives up the claim, so the next pass may install: from the kept archive in the first
        // case, after a second download in the other.
        upload.reset();
        app.advance(30s);
        ASSERT_TRUE(app.backend->pump_until([&] { return app.app->exit_code().has_value(); }));
        EXPECT_EQ(app.archive_requests(), c.downloads);
        EXPECT_EQ(updater::testing::read_file(app.bundle / "Contents/MacOS/Tandrel"), "program 1.3.0");
    }
}

}  // namespace
}  // namespace tandrel::updates
