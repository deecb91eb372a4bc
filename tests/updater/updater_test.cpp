#include "updater/updater.hpp"

#include "http/client.hpp"
#include "local_service/local_service.hpp"
#include "release_kit.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::updater {
namespace {

using namespace std::chrono_literals;
using local_service::Fault;
using local_service::Route;

// The updater against the local service's data host, on a virtual clock that the service's scripted delays
// and the updater's time limits share.
class UpdaterAgainstService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::minisign_available()) GTEST_SKIP() << "minisign is not installed";
        key_.emplace();
        local_service::ServiceOptions options;
        options.clock = clock_;
        service_.emplace(std::move(options));
        client_ = std::make_shared<http::Client>();
    }
    void TearDown() override {
        client_.reset();
        runtime_.shutdown();
    }

    Updater updater(std::string running = "1.2.3") const {
        UpdaterConfig config;
        config.endpoint = service_->update_manifest_url();
        config.public_key = key_->public_key();
        config.running = *parse_version(running);
        return Updater(std::move(config), client_);
    }

    // Publishes a release of `version`; answers its archive.
    std::string publish(const std::string& version, std::optional<std::string> signature = std::nullopt) {
        auto archive = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", "program " + version}});
        auto url = service_->publish_update_archive("Tandrel-" + version + ".app.tar.gz", archive);
        nlohmann::json manifest = {{"version", version},
                                   {"notes", "n"},
                                   {"pub_date", "2026-12-01T10:00:00Z"},
                                   {"platforms", {{std::string(platform_key()), {{"url", url}, {"signature", signature.value_or(key_->sign(archive))}}}}}};
        service_->publish_update_manifest(manifest.dump());
        return archive;
    }

    // Runs `task` on the runtime, moving virtual time in `step`s (at most `steps` of them) while it runs,
    // each only once the service has sent what it had to send.
    template <typename T>
    Result<T> run(boost::asio::awaitable<Result<T>> task, runtime::Duration step = 0s, int steps = 0) {
        std::uint64_t sent_at_last_step = service_->answered_bytes();
        auto handle = runtime_.spawn(std::move(task));
        for (int i = 0; i < steps && !handle.is_finished(); ++i) {
            // The service holds the exchange in its scripted wait with everything before it sent, and the
            // client has read all of it: time moves only when nothing is on its way. The service must also
            // have sent something since the last step: until its wait has noticed that step, it still counts
            // as held, and a second step then would pass two gaps at once.
            runtime::wait_until([&] {
                const auto sent = service_->answered_bytes();
                return handle.is_finished() || (service_->held_exchanges() > 0 && service_->busy_exchanges() == 0 &&
                                                sent != sent_at_last_step && client_->bytes_received() == sent);
            });
            sent_at_last_step = service_->answered_bytes();
            clock_->advance(step);
        }
        EXPECT_TRUE(runtime::wait_until([&] { return handle.is_finished(); }, 20s));
        auto outcome = handle.join_blocking();
        if (!outcome) return outcome.error();
        return std::move(*outcome);
    }

    std::shared_ptr<runtime::VirtualClock> clock_ = runtime::VirtualClock::create();
    runtime::Runtime runtime_{clock_, runtime::RuntimeOptions{1, 1}};
    std::optional<testing::SigningKey> key_;
    std::optional<local_service::LocalService> service_;
    std::shared_ptr<http::Client> client_;
};

TEST_F(UpdaterAgainstService, ChecksTheManifestAndDownloadsAVerifiedArchive) {
    auto archive = publish("1.3.0");
    auto u = updater();
    auto found = run(u.check());
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.3.0");
    auto downloaded = run(u.download(**found));
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
    EXPECT_EQ(*downloaded, archive);

    // The running version itself, and an older one, are not offered.
    EXPECT_FALSE(run(updater("1.3.0").check())->has_value());
    EXPECT_FALSE(run(updater("2.0.0").check())->has_value());
}

TEST_F(UpdaterAgainstService, ReportsEveryScriptedFaultAndNeverHandsOutABadArchive) {
    publish("1.3.0");
    auto u = updater();
    auto release = **run(u.check());

    struct Case {
        const char* name;
        Route route;
        Fault fault;
        std::string error;  // the start of the error
    };
    const std::vector<Case> cases = {
        {"manifest 500", Route::UpdateManifest, Fault::answer(500, "oops", "text/plain"),
         "the update manifest was answered with 500 Internal Server Error"},
        {"manifest not JSON", Route::UpdateManifest, Fault::not_json(), "the update manifest is not valid: not valid JSON"},
        {"manifest cut", Route::UpdateManifest, Fault::cut_answer(), "could not fetch the update manifest"},
        {"archive 500", Route::UpdateArchive, Fault::answer(500, "oops", "text/plain"),
         "the update download was answered with 500 Internal Server Error"},
        {"archive 404", Route::UpdateArchive, Fault::answer(404, "gone", "text/plain"), "the update download was answered with 404"},
        {"archive cut", Route::UpdateArchive, Fault::cut_answer(), "could not download the update"},
        {"archive changed on the way", Route::UpdateArchive, Fault::tamper(),
         "the update's signature is not valid: the signature does not match the data"},
    };
    for (const auto& c : cases) {
        service_->script(c.route, c.fault);
        Result<std::string> outcome = fail("not run");
        if (c.route == Route::UpdateManifest) {
            auto checked = run(u.check());
            outcome = checked ? Result<std::string>{std::string("checked")} : Result<std::string>{checked.error()};
        } else {
            outcome = run(u.download(release));
        }
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error().message.rfind(c.error, 0), 0u) << c.name << ": " << outcome.error().message;
        EXPECT_EQ(outcome.error().message.find(release.signature.substr(0, 16)), std::string::npos) << c.name;
    }

    // A manifest whose signature is another key's: the download is refused after it arrived.
    testing::SigningKey other;
    auto archive = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", "program 1.4.0"}});
    publish("1.4.0", other.sign(archive));
    auto foreign = **run(u.check());
    auto refused = run(u.download(foreign));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "the update's signature is not valid: the signature was made with another key");
}

TEST_F(UpdaterAgainstService, TheManifestHas30sInAllButASlowArchiveOnlyNeedsItsBytesToKeepMoving) {
    auto archive = publish("1.3.0");
    auto u = updater();
    auto release = **run(u.check());

    // 100 s of archive, a piece every 10 s: no total limit cuts it.
    service_->script(Route::UpdateArchive, Fault::trickle(10, 10s));
    auto slow = run(u.download(release), 10s, 12);
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    EXPECT_EQ(*slow, archive);

    // The manifest in 4 pieces 10 s apart: past 30 s it ends, although bytes kept moving.
    service_->script(Route::UpdateManifest, Fault::trickle(4, 10s));
    auto manifest = run(u.check(), 10s, 5);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_NE(manifest.error().message.find("timed out"), std::string::npos) << manifest.error().message;

    // An archive that stops moving for more than 60 s ends.
    service_->script(Route::UpdateArchive, Fault::trickle(2, 61s));
    auto stalled = run(u.download(release), 61s, 3);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_NE(stalled.error().message.find("60 s"), std::string::npos) << stalled.error().message;
}

// Bytes no archiver would shrink, so that an archive is as long as the test says.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST_F(UpdaterAgainstService, AnAnswerLongerThanItsLimitIsRefusedWhileItArrives) {
    constexpr std::size_t kArchiveLimit = 256 << 10;
    constexpr int kPieces = 32;
    struct Case {
        const char* name;
        Route route;
        bool sized;             // the answer states its length up front
        std::size_t body;       // the answer's length
        std::size_t limit;
        std::string error;      // the start of the error
    };
    const std::vector<Case> cases = {
        {"manifest with its length", Route::UpdateManifest, true, 4 * kMaxManifest, kMaxManifest,
         "could not fetch the update manifest"},
        {"manifest in chunks", Route::UpdateManifest, false, 4 * kMaxManifest, kMaxManifest,
         "could not fetch the update manifest"},
        {"archive with its length", Route::UpdateArchive, true, 4 * kArchiveLimit, kArchiveLimit,
         "could not download the update"},
        {"archive in chunks", Route::UpdateArchive, false, 4 * kArchiveLimit, kArchiveLimit,
         "could not download the update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A service and a client of their own: the refused answer's exchange still waits there for its next
        // piece, and the steps compare what this service sent with what this client read.
        local_service::ServiceOptions options;
        options.clock = clock_;
        service_.emplace(std::move(options));
        client_ = std::make_shared<http::Client>();
        const Updater u = updater();
        const std::string archive = noise(c.route == Route::UpdateArchive ? c.body : 1024);
        const std::string url = service_->publish_update_archive("Tandrel-1.3.0.app.tar.gz", archive);
        nlohmann::json manifest = {
            {"version", "1.3.0"},
            {"notes", std::string(c.route == Route::UpdateManifest ? c.body : 1, 'n')},
            {"platforms", {{std::string(platform_key()), {{"url", url}, {"signature", key_->sign(archive)}}}}}};
        service_->publish_update_manifest(manifest.dump());

        const std::size_t piece = c.body / kPieces;
        UpdaterConfig config = u.config();
        config.archive_limit = c.limit;
        const Updater limited(config, client_);
        std::optional<Release> release;
        if (c.route == Route::UpdateArchive) release = **run(limited.check());
        service_->script(c.route, c.sized ? Fault::trickle(kPieces, 500ms) : Fault::trickle_unsized(kPieces, 500ms));
        const std::uint64_t before = service_->answered_bytes();
        Result<std::string> outcome = fail("not run");
        if (c.route == Route::UpdateManifest) {
            auto checked = run(limited.check(), 500ms, kPieces + 2);
            outcome = checked ? Result<std::string>{std::string("checked")} : Result<std::string>{checked.error()};
        } else {
            outcome = run(limited.download(*release), 500ms, kPieces + 2);
        }
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message.rfind(c.error, 0), 0u) << outcome.error().message;
        EXPECT_NE(outcome.error().message.find(fmt::format("the answer is longer than {} bytes", c.limit)),
                  std::string::npos)
            << outcome.error().message;
        // The service sent no more than the first piece past the limit (only the head, with the length stated
        // up front), never the whole answer.
        EXPECT_LE(service_->answered_bytes() - before, c.limit + piece + 1024);
    }

    // A manifest of exactly the limit is read.
    const std::string archive = noise(1024);
    const std::string url = service_->publish_update_archive("Tandrel-1.3.0.app.tar.gz", archive);
    nlohmann::json manifest = {
        {"version", "1.3.0"},
        {"notes", ""},
        {"platforms", {{std::string(platform_key()), {{"url", url}, {"signature", key_->sign(archive)}}}}}};
    manifest["notes"] = std::string(kMaxManifest - manifest.dump().size(), 'n');
    ASSERT_EQ(manifest.dump().size(), kMaxManifest);
    service_->publish_update_manifest(manifest.dump());
    auto found = run(updater().check());
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.3.0");
}

TEST_F(UpdaterAgainstService, InstallsOnlyAVerifiedNewerReleaseWhoseBundleCarriesItsVersion) {
    tandrel::testing::TempDir dir;
    const auto bundle = dir / "Tandrel.app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    testing::write_file(bundle / "Contents/MacOS/Tandrel", "program 1.2.3");

    // The release 1.1.0 as it was once signed and published, and the release 1.3.0.
    auto old_archive = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", "program 1.1.0"}, {"Contents/version", "1.1.0\n"}});
    auto archive = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", "program 1.3.0"}, {"Contents/version", "1.3.0\n"}});
    const auto offered = [&](const std::string& version, const std::string& bytes) {
        return Release{version, *parse_version(version), std::nullopt, std::nullopt, "https://dl.example/a", key_->sign(bytes)};
    };
    const auto unversioned = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", "program 1.3.0"}});
    const auto unreadable = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", "program 1.3.0"}, {"Contents/version", "new"}});
    struct Case {
        const char* name;
        std::string running;
        Release release;
        std::string archive;
        std::string error;  // the start of the error
    };
    const std::vector<Case> cases = {
        {"a replayed older release", "1.2.3", offered("1.1.0", old_archive), old_archive,
         "release 1.1.0 is not newer than the running version"},
        {"the running release again", "1.1.0", offered("1.1.0", old_archive), old_archive,
         "release 1.1.0 is not newer than the running version"},
        {"a replayed older release under a newer manifest version", "1.2.3", offered("9.9.9", old_archive), old_archive,
         "the update's bundle carries another version than 9.9.9"},
        {"a newer release under an even newer manifest version", "1.2.3", offered("1.4.0", archive), archive,
         "the update's bundle carries another version than 1.4.0"},
        {"a bundle without its version", "1.2.3", offered("1.3.0", unversioned), unversioned,
         "the update's bundle carries no version"},
        {"a bundle whose version cannot be read", "1.2.3", offered("1.3.0", unreadable), unreadable,
         "the update's bundle carries no valid version"},
        {"bytes the signature does not cover", "1.2.3", offered("1.3.0", archive), archive + "x",
         "the update's signature is not valid"},
        {"no bytes", "1.2.3", offered("1.3.0", archive), "", "the update's signature is not valid"},
    };
    for (const auto& c : cases) {
        auto refused = updater(c.running).install(c.release, c.archive, bundle);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().message.rfind(c.error, 0), 0u) << c.name << ": " << refused.error().message;
        EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/Tandrel"), "program 1.2.3") << c.name;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name << ": nothing is left beside the bundle";
    }

    auto installed = updater().install(offered("1.3.0", archive), archive, bundle);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/Tandrel"), "program 1.3.0");
}

}  // namespace
}  // namespace tandrel::updater
