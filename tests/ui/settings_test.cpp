/*
 * Checks how the settings file is read, saved and updated, working in temporary folders and
 * comparing the exact bytes or the Settings value read back. Reading does not report failure: a
 * missing or damaged file gives the defaults. Saving and updating report failure in their result.
 * An update reads the file, changes one value and writes everything back, so it takes over
 * whatever reading made of a damaged file. A last test covers which application ids are silenced
 * together.
 */
#include "ui/settings.hpp"

#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tandrel::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The temporary stream closes at the end of the statement, so the text is flushed before the code
// under test opens the file.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(Settings, MissingFileReadsAsDefaultsAndWritesNothing) {
    testing::TempDir dir;
    EXPECT_EQ(load_settings(dir.path()), Settings{});
    EXPECT_EQ(load_settings(dir / "not-created"), Settings{});
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

struct ReadCase {
    const char* name;
    std::string text;
    Settings expected;
};

TEST(Settings, ReadsWhatIsThereAndAnyFaultAsTheDefaults) {
    const Settings silenced_only{{"us.zoom.xos"}, std::nullopt};
    // x and y have the range of a signed 32-bit integer: 2147483647 and -2147483648 are read,
    // while 2147483648 is a fault and costs the silenced list too. A missing or null position is
    // no fault, but one without y is.
    const std::vector<ReadCase> cases = {
        {"both keys", R"({"silenced": ["a", "b"], "nub_position": {"x": -1200, "y": 40}})", {{"a", "b"}, ScreenPoint{-1200, 40}}},
        {"keys in another order, unknown keys ignored",
         R"({"theme": "dark", "nub_position": {"y": 2, "x": 1}, "silenced": []})", {{}, ScreenPoint{1, 2}}},
        {"only silenced", R"({"silenced": ["us.zoom.xos"]})", silenced_only},
        {"position null", R"({"silenced": ["us.zoom.xos"], "nub_position": null})", silenced_only},
        {"only a position", R"({"nub_position": {"x": 2147483647, "y": -2147483648}})", {{}, ScreenPoint{2147483647, -2147483648}}},
        {"empty object", "{}", {}},
        // Any fault loses both values, the silenced list included.
        {"position without y", R"({"silenced": ["us.zoom.xos"], "nub_position": {"x": 1}})", {}},
        {"x beyond 32 bits", R"({"silenced": ["us.zoom.xos"], "nub_position": {"x": 2147483648, "y": 0}})", {}},
        {"fractional y", R"({"silenced": ["us.zoom.xos"], "nub_position": {"x": 1, "y": 0.5}})", {}},
        {"position not an object", R"({"silenced": ["us.zoom.xos"], "nub_position": [1, 2]})", {}},
        {"silenced not strings", R"({"silenced": ["us.zoom.xos", 7]})", {}},
        {"silenced not a list", R"({"silenced": "us.zoom.xos"})", {}},
        {"key given twice", R"({"silenced": ["a"], "silenced": ["b"]})", {}},
        {"text after the object", R"({"silenced": ["a"]} {})", {}},
        {"not an object", R"(["a"])", {}},
        {"not JSON", "silenced: a", {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        write(dir / "settings.json", c.text);
        EXPECT_EQ(load_settings(dir.path()), c.expected) << c.name;
    }
}

TEST(Settings, SavesSilencedFirstAndThePositionOnlyWhenThereIsOne) {
    testing::TempDir dir;
    // Neither folder exists yet, so the save has to create the whole path.
    const auto folder = dir / "nested" / "com.tandrel.desktop";
    ASSERT_TRUE(save_settings(folder, {{"Cisco-Systems.Spark", "com.cisco.webexmeetingsapp"}, std::nullopt}).has_value());
    EXPECT_EQ(read(folder / "settings.json"), "{\n  \"silenced\": [\n    \"Cisco-Systems.Spark\",\n    \"com.cisco.webexmeetingsapp\"\n  ]\n}");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "settings.json").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A save replaces the whole file: the two ids are gone, the empty list is still written as [],
    // and the position appears now that there is one.
    ASSERT_TRUE(save_settings(folder, {{}, ScreenPoint{-3, 7}}).has_value());
    EXPECT_EQ(read(folder / "settings.json"), "{\n  \"silenced\": [],\n  \"nub_position\": {\n    \"x\": -3,\n    \"y\": 7\n  }\n}");
    EXPECT_EQ(load_settings(folder), (Settings{{}, ScreenPoint{-3, 7}}));
}

TEST(Settings, EachUpdateKeepsTheOtherValue) {
    testing::TempDir dir;
    write(dir / "settings.json", R"({"silenced": ["us.zoom.xos"]})");
    // The argument's type picks the value to change, a point for the position or a list for the
    // silenced ids. A list replaces the stored one, so us.zoom.xos is passed again below to keep
    // it.
    ASSERT_TRUE(update_settings(dir.path(), ScreenPoint{-1920, -5}).has_value());
    EXPECT_EQ(load_settings(dir.path()), (Settings{{"us.zoom.xos"}, ScreenPoint{-1920, -5}}));
    ASSERT_TRUE(update_settings(dir.path(), std::vector<std::string>{"com.hnc.Discord", "us.zoom.xos"}).has_value());
    EXPECT_EQ(load_settings(dir.path()), (Settings{{"com.hnc.Discord", "us.zoom.xos"}, ScreenPoint{-1920, -5}}));

    // A damaged file starts over from the defaults plus the change.
    write(dir / "settings.json", R"({"silenced": ["us.zoom.xos"], "nub_position": {"x": 1}})");
    ASSERT_TRUE(update_settings(dir.path(), ScreenPoint{4, 4}).has_value());
    EXPECT_EQ(load_settings(dir.path()), (Settings{{}, ScreenPoint{4, 4}}));
}

TEST(Settings, AFolderInTheFilesPlaceReadsAsTheDefaults) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "settings.json");
    EXPECT_EQ(load_settings(dir.path()), Settings{});
}

TEST(Settings, AFolderThatIsAFileCannotBeSavedToButStillReads) {
    testing::TempDir dir;
    write(dir / "com.tandrel.desktop", "not a folder");
    // A file stands where the folder should be, so the update fails at creating the directory and
    // leaves that file's text alone.
    auto saved = update_settings(dir / "com.tandrel.desktop", std::vector<std::string>{"us.zoom.xos"});
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().message, ::testing::StartsWith("could not create the settings directory: "));
    EXPECT_EQ(load_settings(dir / "com.tandrel.desktop"), Settings{});
    EXPECT_EQ(read(dir / "com.tandrel.desktop"), "not a folder");
}

TEST(Settings, IdsSilencedTogetherShareTheDisplayName) {
    // The order is the table's, whichever id is asked about: both Webex ids give the same list,
    // and org.telegram.desktop comes second in its own answer.
    EXPECT_THAT(app_ids_sharing_name("Cisco-Systems.Spark"), ElementsAre("com.cisco.webexmeetingsapp", "Cisco-Systems.Spark"));
    EXPECT_THAT(app_ids_sharing_name("com.cisco.webexmeetingsapp"),
                ElementsAre("com.cisco.webexmeetingsapp", "Cisco-Systems.Spark"));
    EXPECT_THAT(app_ids_sharing_name("org.telegram.desktop"), ElementsAre("ru.keepcoder.Telegram", "org.telegram.desktop"));
    EXPECT_THAT(app_ids_sharing_name("us.zoom.xos"), ElementsAre("us.zoom.xos"));
    // Not rows of the table: a pseudo id, a helper alias, a case variant.
    EXPECT_THAT(app_ids_sharing_name("tandrel.screen"), IsEmpty());
    EXPECT_THAT(app_ids_sharing_name("us.zoom.CptHost"), IsEmpty());
    EXPECT_THAT(app_ids_sharing_name("US.ZOOM.XOS"), IsEmpty());
}

}  // namespace
}  // namespace tandrel::ui
