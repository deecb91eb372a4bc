/*
 * Checks the atomic JSON writer and its helpers on a single thread: the exact text, the file mode,
 * the error messages and what is left in the folder. Most tests write into a fresh TempDir, then
 * read the target back and list the folder, so a temporary file left behind fails them as surely
 * as wrong text. Two scope classes change process-wide settings and put them back.
 */
#include "atomic_json/atomic_json.hpp"

#include "common/uuid.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tandrel::atomic_json {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened yields an empty string, not a failure, so a check against "" does
// not prove that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream{path, std::ios::binary} << text; }

// Directory order is unspecified, hence the sort before comparing. Hidden names are listed too, so
// a stray temporary file cannot go unnoticed.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Drops the file type bits and keeps the permissions with the set-ID and sticky bits, so an
    // unexpected special bit also fails the comparison.
    return info.st_mode & 07777;
}

// A value with its own key order, the way the journal and the settings convert themselves.
struct Sample {
    std::string name;
    std::vector<int> items;
};
// Found by argument-dependent lookup when a Sample is handed to the writer. The keys are
// deliberately not in alphabetical order, and the null member has to appear in the text.
void to_json(Json& out, const Sample& sample) {
    out = Json::object();
    out["name"] = sample.name;
    out["items"] = sample.items;
    out["after"] = nullptr;
}

struct Unconvertible {};
// Throws in the middle of the conversion; the writer has to turn this into a returned error that
// carries the text "refused".
void to_json(Json&, const Unconvertible&) { throw std::runtime_error("refused"); }

// The umask belongs to the whole process, so it is restored on leaving the scope, also when an
// ASSERT returns early.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

class WorkingFolderScope {
public:
    // The old folder is read before the change, as the initializer runs ahead of the body. The
    // working folder is shared by the whole process.
    explicit WorkingFolderScope(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~WorkingFolderScope() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST(WriteJsonAtomic, ReplacesTheWholeFileWithIndentedTextAndNoFinalNewline) {
    testing::TempDir dir;
    const fs::path target = dir / "journal.json";
    write_file(target, std::string(4096, 'x'));  // longer than the new text: nothing of it may remain

    ASSERT_TRUE(write_json_atomic(target, Sample{"rec", {1, 2}}));
    EXPECT_EQ(read_file(target),
              "{\n"
              "  \"name\": \"rec\",\n"
              "  \"items\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"after\": null\n"
              "}");
    // Only the target is left, so the temporary file was renamed and not copied.
    EXPECT_THAT(names_in(dir.path()), ElementsAre("journal.json"));
}

TEST(WriteJsonAtomic, EmptyContainersAreWrittenBare) {
    testing::TempDir dir;
    ASSERT_TRUE(write_json_atomic(dir / "list.json", Json::array()));
    EXPECT_EQ(read_file(dir / "list.json"), "[]");
    ASSERT_TRUE(write_json_atomic(dir / "settings.json", std::vector<std::string>{}));
    EXPECT_EQ(read_file(dir / "settings.json"), "[]");
    ASSERT_TRUE(write_json_atomic(dir / "object.json", Json::object()));
    EXPECT_EQ(read_file(dir / "object.json"), "{}");
}

TEST(WriteJsonAtomic, FileIsOwnerOnlyWhateverTheOldModeAndTheUmask) {
    testing::TempDir dir;
    // The umask 0277 is the hard case: it would cut a file created with 0600 down to 0400, so the
    // creation mode alone is not enough. The old mode 0400 shows that a read-only target is still
    // replaced, since a rename needs write permission on the folder, not on the file.
    const struct {
        mode_t old_mode;
        mode_t umask;
    } cases[] = {{0644, 022}, {0666, 0}, {0400, 077}, {0777, 0277}, {0600, 0}};
    for (const auto& c : cases) {
        const fs::path target = dir / "file.json";
        write_file(target, "{}");
        // chmod ignores the umask, so the old mode is exactly the one in the table.
        ASSERT_EQ(::chmod(target.c_str(), c.old_mode), 0);
        {
            // The mask covers only the call under test; the next round's write_file must not run
            // under it.
            UmaskScope mask{c.umask};
            ASSERT_TRUE(write_json_atomic(target, Json{{"a", 1}}));
        }
        EXPECT_EQ(mode_of(target), 0600u) << std::oct << "old " << c.old_mode << " umask " << c.umask;
    }
}

TEST(WriteJsonAtomic, MissingFolderFailsNamingTheTemporaryFileAndLeavesNothing) {
    testing::TempDir dir;
    const fs::path target = dir / "missing" / "journal.json";
    // The temporary file is a sibling of the target, so creating it already fails when the folder
    // is missing.
    auto written = write_json_atomic(target, Json{{"a", 1}});
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message, StartsWith("could not write " + target.string() + "."));
    EXPECT_THAT(written.error().message, HasSubstr(".tmp: no such file or directory"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteJsonAtomic, FailedRenameNamesTheTargetAndRemovesTheTemporaryFile) {
    testing::TempDir dir;
    // A non-empty folder in the target's place cannot be replaced by a file.
    const fs::path target = dir / "journal.json";
    fs::create_directory(target);
    write_file(target / "keep", "kept");

    auto written = write_json_atomic(target, Json{{"a", 1}});
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message, StartsWith("could not replace " + target.string() + ": "));
    // The one name left is the folder standing in for the target; the temporary file is gone
    // although the rename failed.
    EXPECT_THAT(names_in(dir.path()), ElementsAre("journal.json"));
    EXPECT_EQ(read_file(target / "keep"), "kept");
}

TEST(WriteJsonAtomic, ValuesThatCannotBeWrittenTouchNoFile) {
    testing::TempDir dir;
    const fs::path target = dir / "journal.json";
    write_file(target, "old");

    // The byte 0xFF never occurs in UTF-8, so the value cannot become JSON text. The old contents
    // checked below show that the target was not opened for writing.
    auto bad_text = write_json_atomic(target, Json{{"file", std::string("/rec\xff.webm")}});
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().message, "a string is not valid UTF-8 text");

    auto bad_value = write_json_atomic(target, Unconvertible{});
    ASSERT_FALSE(bad_value);
    EXPECT_THAT(bad_value.error().message, HasSubstr("refused"));

    EXPECT_EQ(read_file(target), "old");
    EXPECT_THAT(names_in(dir.path()), ElementsAre("journal.json"));
}

TEST(WriteJsonAtomic, BareFileNameIsWrittenInTheWorkingFolder) {
    testing::TempDir dir;
    // Declared after dir, so the previous working folder is restored before dir is destroyed.
    WorkingFolderScope here{dir.path()};
    ASSERT_TRUE(write_json_atomic("settings.json", Json{{"a", true}}));
    EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"a\": true\n}");
    EXPECT_THAT(names_in(dir.path()), ElementsAre("settings.json"));
    sync_parent("settings.json");  // no folder part: nothing to flush, and nothing fails
}

TEST(TemporaryPath, IsAFreshSiblingNamedAfterTheTarget) {
    const fs::path target = "/data/recordings/3f1c.json";
    const fs::path first = temporary_path(target);
    const fs::path second = temporary_path(target);
    EXPECT_NE(first, second);
    for (const fs::path& temporary : {first, second}) {
        const std::string text = temporary.string();
        ASSERT_THAT(text, StartsWith(target.string() + "."));
        // A dot, 36 characters of hyphenated UUID and the 4 of ".tmp": 41 more than the target's
        // name.
        ASSERT_EQ(text.size(), target.string().size() + 1 + 36 + 4);
        EXPECT_EQ(text.substr(text.size() - 4), ".tmp");
        auto id = Uuid::parse_hyphenated(text.substr(target.string().size() + 1, 36));
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(id->version(), 4);
        // Printing the parsed UUID gives lower case, so equality shows that the name was in lower
        // case already.
        EXPECT_EQ(id->to_string(), text.substr(target.string().size() + 1, 36)) << "not lower case";
        EXPECT_EQ(temporary.parent_path(), target.parent_path());
        EXPECT_EQ(temporary_target(temporary), target);   // a leftover of it is known as such
    }
    // A bare name stays bare: no "./" is put in front, and the way back to the target works
    // without a folder as well.
    EXPECT_EQ(temporary_path("a.json").parent_path(), fs::path{});
    EXPECT_EQ(temporary_target(temporary_path("a.json")), fs::path("a.json"));
}

TEST(WriteSynced, CreatesOwnerOnlyTruncatesAndReportsTheCause) {
    testing::TempDir dir;
    const fs::path path = dir / "bytes";
    {
        // With no umask to help, the 0600 must come from write_synced itself.
        UmaskScope mask{0};
        ASSERT_TRUE(write_synced(path, "first, longer text"));
    }
    EXPECT_EQ(mode_of(path), 0600u);
    // Shorter than the first text, so a missing truncation would leave its tail behind.
    ASSERT_TRUE(write_synced(path, "second"));
    EXPECT_EQ(read_file(path), "second");
    ASSERT_TRUE(write_synced(path, ""));
    EXPECT_EQ(read_file(path), "");

    auto missing = write_synced(dir / "no" / "bytes", "x");
    ASSERT_FALSE(missing);
    // The bare cause without a path; write_json_atomic is the one that puts the target and the
    // temporary name in front.
    EXPECT_EQ(missing.error().message, "no such file or directory");
}

}  // namespace
}  // namespace tandrel::atomic_json
