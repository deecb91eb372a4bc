/*
 * Runs the atomic JSON writer while another thread reads or writes the same target. Both tests
 * compare the file's raw bytes with the two complete texts it may hold, so any mixture shows as a
 * mismatch. Counts leave the threads through atomics, and the final checks wait for the joins.
 */
#include "atomic_json/atomic_json.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace tandrel::atomic_json {
namespace {

using json::Json;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two versions of very different lengths, so that a reader catching a half-written or half-truncated file
// would see a text that is neither.
Json version(int which) {
    Json value = Json::object();
    value["version"] = which;
    value["payload"] = std::string(which == 0 ? 10 : 200'000, which == 0 ? 'a' : 'b');
    return value;
}

TEST(WriteJsonAtomicConcurrency, ReadersSeeTheOldOrTheNewTextNeverAMixture) {
    testing::TempDir dir;
    const auto target = dir / "journal.json";
    const std::string texts[] = {version(0).dump(2), version(1).dump(2)};
    // The target must exist before the reader starts: a missing file reads as an empty string and
    // would count as torn.
    ASSERT_TRUE(write_json_atomic(target, version(0)));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader{[&] {
        // The second condition forces at least one read, even if all writes finish before this
        // thread first runs.
        while (!done.load() || reads.load() == 0) {
            const std::string text = read_file(target);
            if (text != texts[0] && text != texts[1]) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    }};

    constexpr int WRITES = 60;
    int failed_writes = 0;
    // Starting at 1 makes the first write change the file, which already holds version 0; after
    // that the versions alternate.
    for (int i = 1; i <= WRITES; ++i) {
        if (!write_json_atomic(target, version(i % 2))) ++failed_writes;
    }
    done.store(true);
    reader.join();

    EXPECT_EQ(failed_writes, 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    // 60 is even, so the last write was version 0 and texts[0] must remain.
    EXPECT_EQ(read_file(target), texts[WRITES % 2]);
}

TEST(WriteJsonAtomicConcurrency, TwoWritersOfOneTargetLeaveOneCompleteVersion) {
    testing::TempDir dir;
    const auto target = dir / "settings.json";
    const std::string texts[] = {version(0).dump(2), version(1).dump(2)};

    std::atomic<int> failures{0};
    const auto writer = [&](int which) {
        for (int i = 0; i < 20; ++i) {
            if (!write_json_atomic(target, version(which))) failures.fetch_add(1);
        }
    };
    std::thread first{writer, 0};
    std::thread second{writer, 1};
    first.join();
    second.join();

    EXPECT_EQ(failures.load(), 0);
    const std::string text = read_file(target);
    // Either thread may rename last, so both versions are valid outcomes.
    EXPECT_TRUE(text == texts[0] || text == texts[1]);
    // Each writer used its own temporary file, and every one was renamed away.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace tandrel::atomic_json
