/*
 * Runs replace_bundle() on small archives in temporary folders and judges it by what is on disk
 * afterwards. Either the bundle at the path is replaced by the one in the archive, or the archive
 * is refused and the old bundle stays; a finished or refused install leaves nothing beside it. The
 * last test forks a child that installs and ends itself at a chosen SwapPoint, then checks that
 * the path still holds one whole bundle and that the next install gets past the leftovers. The
 * program and version written by make_old_bundle() tell old from new.
 */
#include "updater/extract.hpp"

#include "updater/swap.hpp"

#include "release_kit.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using Type = ArchiveEntry::Type;
using E = ArchiveEntry;

// Every path under `root`, relative, sorted; links shown with their target.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator does not follow links to folders, so a link to ../MacOS gives one line and not
    // the contents of MacOS again. lexically_relative() works on the text alone, which keeps it
    // from resolving the link.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) rel += " -> " + fs::read_symlink(it->path()).string();
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The old bundle, in place before every install.
void make_old_bundle(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    testing::write_file(bundle / "Contents/MacOS/Tandrel", "old program");
    testing::write_file(bundle / "Contents/version", "1.2.3");
}

TEST(BundleExtraction, UnpacksTheBundleWithItsModesAndLinksInside) {
    tandrel::testing::TempDir dir;
    const auto bundle = dir / "Tandrel.app";
    make_old_bundle(bundle);
    // Link targets start from different places. The symbolic link's ../MacOS is read from its own
    // folder, Contents/Frameworks, and gives Contents/MacOS; the hard link names its target from
    // the top of the archive. The last entry starts with ./ and still counts as part of the same
    // top-level folder.
    auto archive = testing::make_archive({
        E::folder("Tandrel.app/"),
        E::folder("Tandrel.app/Contents/"),
        E::folder("Tandrel.app/Contents/MacOS/"),
        E::file("Tandrel.app/Contents/MacOS/Tandrel", "new program", 04755),
        E::file("Tandrel.app/Contents/version", "1.3.0"),
        E::folder("Tandrel.app/Contents/Frameworks/"),
        E::symlink("Tandrel.app/Contents/Frameworks/Current", "../MacOS"),
        E::hardlink("Tandrel.app/Contents/same", "Tandrel.app/Contents/version"),
        E::file("./Tandrel.app/Contents/empty", "", 0600),
    });
    auto installed = replace_bundle(archive, bundle);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(tree(bundle), (std::vector<std::string>{"Contents", "Contents/Frameworks", "Contents/Frameworks/Current -> ../MacOS",
                                                      "Contents/MacOS", "Contents/MacOS/Tandrel", "Contents/empty",
                                                      "Contents/same", "Contents/version"}));
    EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/Tandrel"), "new program");
    EXPECT_EQ(testing::read_file(bundle / "Contents/same"), "1.3.0");
    struct stat info {};
    ASSERT_EQ(::stat((bundle / "Contents/MacOS/Tandrel").c_str(), &info), 0);
    // The mask 07777 keeps the special bits as well as the permissions, so a mode left at 04755
    // would not pass for 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "the set-user-id bit is dropped";
    // Nothing of the staging or the old copy is left beside the bundle.
    EXPECT_EQ(tree(dir.path()).size(), tree(bundle).size() + 1);
}

// error is the exact message expected, or "any" where only the refusal matters and not its
// wording.
struct AttackCase {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string error;
};

TEST(BundleExtraction, RefusesEveryEntryThatWouldLeaveTheBundleAndKeepsTheOldOne) {
    const auto top = E::folder("Tandrel.app/");
    const auto contents = E::folder("Tandrel.app/Contents/");
    const auto program = E::file("Tandrel.app/Contents/MacOS-Tandrel", "new", 0755);
    const auto evil = E::file("/tmp/evil", "x");
    // Links are judged by where they lead once other links are followed. Contents/a points to ..,
    // which is Tandrel.app. Contents/b points to a/.., which reads like Contents but goes through
    // a to Tandrel.app and from there to the folder above it. The same two in the other order must
    // fail too, though b then comes before a exists. A hard link can also move a link: up with the
    // target .. stays inside from Contents, but from Tandrel.app it leads out.
    const std::vector<AttackCase> cases = {
        {"absolute path", {top, contents, program, evil}, "the archive holds a path that leaves the bundle"},
        {"absolute path inside the bundle's name", {E::folder("/Tandrel.app/"), E::file("/Tandrel.app/x", "x")},
         "the archive holds a path that leaves the bundle"},
        {"dot-dot at the top", {top, E::file("../evil", "x")}, "the archive holds a path that leaves the bundle"},
        {"dot-dot inside", {top, contents, E::file("Tandrel.app/Contents/../../evil", "x")},
         "the archive holds a path that leaves the bundle"},
        {"a second top-level entry", {top, program, E::file("Other.app/x", "x")}, "the archive holds more than one top-level entry"},
        {"a loose file at the top", {E::file("evil", "x")}, "the archive's top-level folder is not an application bundle"},
        {"a top-level folder that is not a bundle", {E::folder("Tandrel/"), E::file("Tandrel/x", "x")},
         "the archive's top-level folder is not an application bundle"},
        {"an absolute link", {top, contents, program, E::symlink("Tandrel.app/Contents/passwd", "/etc/passwd")},
         "the archive holds a link that points outside the bundle"},
        {"a relative link out", {top, contents, program, E::symlink("Tandrel.app/Contents/up", "../../..")},
         "the archive holds a link that points outside the bundle"},
        {"a link out through a folder's parent", {top, contents, E::symlink("Tandrel.app/Contents/a", "x/../../../y")},
         "the archive holds a link that points outside the bundle"},
        {"a chain of links out, each inside on its own",
         {top, contents, E::symlink("Tandrel.app/Contents/a", ".."), E::symlink("Tandrel.app/Contents/b", "a/..")},
         "the archive holds a link that points outside the bundle"},
        {"the same chain, its outer link first",
         {top, contents, E::symlink("Tandrel.app/Contents/b", "a/.."), E::symlink("Tandrel.app/Contents/a", "..")},
         "the archive holds a link that points outside the bundle"},
        {"a chain of links out, then a file written through it",
         {top, contents, E::symlink("Tandrel.app/Contents/a", ".."), E::symlink("Tandrel.app/Contents/b", "a/.."),
          E::file("Tandrel.app/Contents/b/evil", "x")},
         "any"},
        {"a link, then a file written through it",
         {top, contents, E::symlink("Tandrel.app/Contents/dir", "."), E::file("Tandrel.app/Contents/dir/x", "x")}, "any"},
        {"a hard link that puts a link elsewhere, where it leads out",
         {top, contents, E::symlink("Tandrel.app/Contents/up", ".."), E::hardlink("Tandrel.app/up", "Tandrel.app/Contents/up")},
         "the archive holds a link that points outside the bundle"},
        {"a hard link outside", {top, contents, E::hardlink("Tandrel.app/Contents/h", "/etc/passwd")},
         "the archive holds a hard link to a path outside the bundle"},
        {"a hard link with dot-dot", {top, contents, E::hardlink("Tandrel.app/Contents/h", "Tandrel.app/../x")},
         "the archive holds a hard link to a path outside the bundle"},
        {"a hard link to another top", {top, contents, E::hardlink("Tandrel.app/Contents/h", "Other.app/x")},
         "the archive holds a hard link to a path outside the bundle"},
        {"a device file", {top, contents, E::special("Tandrel.app/Contents/null", Type::CharDevice)},
         "the archive holds a device file, FIFO or socket"},
        {"a FIFO", {top, contents, E::special("Tandrel.app/Contents/pipe", Type::Fifo)},
         "the archive holds a device file, FIFO or socket"},
        {"the same file twice", {top, contents, E::file("Tandrel.app/Contents/x", "a"), E::file("Tandrel.app/Contents/x", "b")},
         "any"},
        {"the top entry is a file", {E::file("Tandrel.app", "x")}, "the archive's top-level entry is not a folder"},
        {"no entries", {}, "the archive holds no application bundle"},
        {"only the top folder", {top}, "the archive holds no application bundle"},
    };
    for (const auto& c : cases) {
        tandrel::testing::TempDir dir;
        const auto bundle = dir / "Tandrel.app";
        make_old_bundle(bundle);
        // Taken of the whole parent folder, so a staging folder left behind would show as well as
        // a change in the bundle.
        const auto before = tree(dir.path());
        auto installed = replace_bundle(testing::make_archive(c.entries), bundle);
        ASSERT_FALSE(installed.has_value()) << c.name;
        if (c.error != "any") {
            EXPECT_EQ(installed.error().message, c.error) << c.name;
        }
        EXPECT_EQ(tree(dir.path()), before) << c.name << ": the old bundle must stay as it was, with nothing beside it";
        EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/Tandrel"), "old program") << c.name;
        // Only a /tmp/evil with this content counts, as other programs share that folder. The test
        // for the file comes first so that a missing one is not read.
        EXPECT_FALSE(fs::exists("/tmp/evil") && testing::read_file("/tmp/evil") == "x") << c.name;
    }
}

TEST(BundleExtraction, ACorruptArchiveOrAFailedSwapLeavesTheOldBundleWorking) {
    tandrel::testing::TempDir dir;
    const auto bundle = dir / "Tandrel.app";
    make_old_bundle(bundle);
    std::string program(200000, '\0');
    std::uint32_t x = 12345;
    // x wraps at 32 bits, which is defined for unsigned numbers, and the cast keeps its top eight
    // bits, the least regular ones of such a generator. Because the data stays large in the
    // archive, cutting the archive in half below loses part of the program.
    for (auto& c : program) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);  // does not compress
    auto archive = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", program}});

    auto cut = replace_bundle(archive.substr(0, archive.size() / 2), bundle);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/Tandrel"), "old program");

    auto garbage = replace_bundle("not an archive at all", bundle);
    ASSERT_FALSE(garbage.has_value());

    // A parent folder nobody may write to: the staging folder cannot even be made.
    if (::geteuid() != 0) {
        // The owner can list and enter the folder but not add to it. Root is let past such limits,
        // so for root the refusal would not happen.
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
        auto refused = replace_bundle(archive, bundle);
        // Write access comes back before the assertions: a failed ASSERT returns at once and would
        // leave a folder that cannot be cleared.
        fs::permissions(dir.path(), fs::perms::owner_all);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message.find("could not create"), std::string::npos) << refused.error().message;
    }
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"Tandrel.app", "Tandrel.app/Contents", "Tandrel.app/Contents/MacOS",
                                                          "Tandrel.app/Contents/MacOS/Tandrel", "Tandrel.app/Contents/version"}));
}

// The swap's child process ends itself right after this point, as a crash or a power cut there would.
constexpr int CRASHED = 71;
// crash_at() gets only the point that was reached, so the one to stop at is kept here. Only the
// child sets it, which changes the child's copy and not the parent's.
SwapPoint g_crash_point = SwapPoint::NewFlushed;
void crash_at(SwapPoint point) {
    // _exit() skips destructors and exit handlers, so the half-done swap stays on disk as it is.
    // The code 71 differs from the child's own 0 and 1, which mean that the install worked or
    // failed.
    if (point == g_crash_point) ::_exit(CRASHED);
}

TEST(BundleSwap, ACrashAfterAnyStepLeavesAWholeBundleAtThePath) {
    const auto archive = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", "new program"}, {"Contents/version", "1.3.0"}});
    const auto next = testing::bundle_archive("Tandrel.app", {{"Contents/MacOS/Tandrel", "next program"}, {"Contents/version", "1.4.0"}});
    const std::vector<std::pair<const char*, SwapPoint>> points = {
        {"the new tree flushed", SwapPoint::NewFlushed},
        {"the old bundle moved aside", SwapPoint::MovedAside},
        {"the bundles exchanged", SwapPoint::Exchanged},
        {"the old bundle removed", SwapPoint::OldRemoved},
    };
    for (const auto& [name, point] : points) {
        SCOPED_TRACE(name);
        tandrel::testing::TempDir dir;
        const auto bundle = dir / "Tandrel.app";
        make_old_bundle(bundle);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit() and not fall out of this block: it would otherwise
        // go on with the parent's checks and destroy its copy of the temporary folder object. The
        // hook is set only here, so the later install in the parent runs to its end.
        if (child == 0) {
            g_crash_point = point;
            set_swap_point_hook(crash_at);
            ::_exit(replace_bundle(archive, bundle).has_value() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // A step the swap does not take here (moving aside, where the two are exchanged) lets it finish.
        EXPECT_TRUE(WEXITSTATUS(status) == CRASHED || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);

        // Whichever bundle is at the path is whole: its program and its version belong together.
        const auto program = testing::read_file(bundle / "Contents/MacOS/Tandrel");
        const auto version = testing::read_file(bundle / "Contents/version");
        // The new program with version 1.2.3 matches neither pair, so a bundle mixed from old and
        // new fails.
        EXPECT_TRUE((program == "old program" && version == "1.2.3") || (program == "new program" && version == "1.3.0"))
            << "program \"" << program << "\", version \"" << version << "\"";
        // What the crash left beside it does not stand in the way of the next install.
        auto again = replace_bundle(next, bundle);
        ASSERT_TRUE(again.has_value()) << again.error().message;
        // Neither earlier bundle holds this text, so it proves that the last install took place.
        EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/Tandrel"), "next program");
    }
}

}  // namespace
}  // namespace tandrel::updater
