// The atomic writer killed for real: a child process replaces a journal-like file and dies of SIGKILL after
// its 1st system call that moves the data, then after its 2nd, and so on until it gets through (see
// crash_child.cpp). After every kill the next reader must find the old document or the new one, whole.

#include "atomic_json/atomic_json.hpp"

#include "common/json_parse.hpp"
#include "common/json_text.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tandrel::atomic_json {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::size_t kPayload = 200'000;

std::string read_file(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Json version(int which, std::size_t payload) {
    Json value = Json::object();
    value["version"] = which;
    value["payload"] = std::string(payload, which == 0 ? 'a' : 'b');
    return value;
}

std::vector<fs::path> leftovers(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") found.push_back(entry.path());
    }
    return found;
}

TEST(WriteJsonAtomicCrash, KilledAfterEveryStepTheNextReaderFindsTheOldOrTheNewDocumentWhole) {
    testing::TempDir dir;
    const fs::path target = dir / "journal.json";
    const std::string old_text = *json::pretty_text(version(0, 10));
    const std::string new_text = *json::pretty_text(version(1, kPayload));
    bool renamed = false;
    bool torn_temporary_seen = false;
    bool got_through = false;
    int crash_at = 1;
    for (; crash_at <= 200 && !got_through; ++crash_at) {
        SCOPED_TRACE(fmt::format("killed after step {}", crash_at));
        ASSERT_TRUE(write_json_atomic(target, version(0, 10)));
        const auto child = tandrel::testing::run_child(
            {ATOMIC_JSON_CRASH_CHILD, target.string(), std::to_string(crash_at), std::to_string(kPayload)});
        if (child.signal == SIGKILL) {
            renamed = renamed || child.out == "killed after rename\n";
        } else {
            ASSERT_EQ(child.exit_code, 0) << child.err;
            ASSERT_EQ(child.out, "done\n");
            ASSERT_TRUE(renamed) << "the rename is one of the steps";
            got_through = true;
        }

        const std::string text = read_file(target);
        EXPECT_EQ(text, renamed ? new_text : old_text) << child.out;
        auto parsed = json::parse_strict(text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ((*parsed)["version"], renamed ? 1 : 0);

        // What an interrupted write leaves besides the target is a temporary file, never read by anyone.
        for (const fs::path& temporary : leftovers(dir.path())) {
            const std::string part = read_file(temporary);
            EXPECT_EQ(new_text.compare(0, part.size(), part), 0) << "a temporary holds the start of the new text";
            if (!part.empty() && part.size() < new_text.size()) torn_temporary_seen = true;
            fs::remove(temporary);
        }
    }
    EXPECT_TRUE(got_through);
    EXPECT_TRUE(torn_temporary_seen) << "some kills fell in the middle of the text";
    EXPECT_GT(crash_at, 10) << "a text of " << kPayload << " bytes goes out in many short writes";
}

}  // namespace
}  // namespace tandrel::atomic_json
