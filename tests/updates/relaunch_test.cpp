#include "local_service/local_service.hpp"
#include "release_kit.hpp"
#include "runtime/clock.hpp"
#include "testing/child_process.hpp"
#include "testing/descriptors.hpp"
#include "testing/temp_dir.hpp"
#include "updater/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tandrel::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Lt;

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A real process installs a signed newer release over its own temporary bundle and comes back as the new
// version; the new process finds the single-instance socket free and is the running instance, and holds
// none of the old one's descriptors past the standard three (the old one keeps a socket made without
// close-on-exec, as Boost.Asio makes its connections).
class RealRelaunch : public ::testing::TestWithParam<const char*> {};

TEST_P(RealRelaunch, TheNewVersionComesBackWithItsSwitch) {
    if (!updater::testing::minisign_available()) GTEST_SKIP() << "minisign is not installed";
    const std::string mode = GetParam();
    tandrel::testing::TempDir dir;
    const fs::path program = TANDREL_UPDATE_CHILD;
    const auto bundle = dir / "install" / "Tandrel.app";
    fs::create_directories(bundle / "Contents/MacOS");
    // Without its debugging sections the program is a few megabytes: the archive carries it twice over.
    auto stripped = tandrel::testing::run_child(
        {"objcopy", "--strip-debug", program.string(), (bundle / "Contents/MacOS/Tandrel").string()});
    if (stripped.exit_code != 0) fs::copy_file(program, bundle / "Contents/MacOS/Tandrel", fs::copy_options::overwrite_existing);
    fs::permissions(bundle / "Contents/MacOS/Tandrel", fs::perms::owner_all);
    updater::testing::write_file(bundle / "Contents/version", "1.2.3");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);

    updater::testing::SigningKey key;
    local_service::LocalService service;
    auto archive = updater::testing::bundle_archive(
        "Tandrel.app", {{"Contents/MacOS/Tandrel", updater::testing::read_file(bundle / "Contents/MacOS/Tandrel")}, {"Contents/version", "1.3.0"}});
    auto url = service.publish_update_archive("Tandrel-1.3.0.app.tar.gz", archive);
    nlohmann::json manifest = {
        {"version", "1.3.0"},
        {"platforms", {{std::string(updater::platform_key()), {{"url", url}, {"signature", key.sign(archive)}}}}}};
    service.publish_update_manifest(manifest.dump());

    const auto report = dir / "report";
    ::setenv("TANDREL_UPDATE_CHILD_REPORT", report.c_str(), 1);
    ::setenv("TANDREL_UPDATE_CHILD_ENDPOINT", service.update_manifest_url().c_str(), 1);
    ::setenv("TANDREL_UPDATE_CHILD_PUBKEY", key.public_key().c_str(), 1);
    ::setenv("TANDREL_UPDATE_CHILD_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("TANDREL_UPDATE_CHILD_MODE", mode.c_str(), 1);
    tandrel::testing::DescriptorCheck descriptors;

    auto run = tandrel::testing::run_child({(bundle / "Contents/MacOS/Tandrel").string()});
    ASSERT_TRUE(runtime::wait_until([&] { return lines_of(report).size() >= 2; }, std::chrono::seconds(60)))
        << "exit " << run.exit_code << "\n" << run.err;
    const std::string back = mode == "user" ? "started 1.3.0 none primary" : "started 1.3.0 hidden primary";
    EXPECT_THAT(lines_of(report), ElementsAre("started 1.2.3 none primary", back)) << run.err;
    EXPECT_EQ(updater::testing::read_file(bundle / "Contents/version"), "1.3.0");
    EXPECT_EQ(run.exit_code, 0) << "the old process ends with 0 once the new one runs";
    auto held = descriptors.reported(std::chrono::seconds(0));
    ASSERT_TRUE(held) << "the new release wrote no descriptor report";
    EXPECT_THAT(*held, Each(Lt(3)));
    // Nothing of the install is left beside the bundle.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir / "install")) beside.push_back(e.path().filename().string());
    EXPECT_THAT(beside, ElementsAre("Tandrel.app"));
}

INSTANTIATE_TEST_SUITE_P(Modes, RealRelaunch, ::testing::Values("background", "user"));

}  // namespace
}  // namespace tandrel::updates
