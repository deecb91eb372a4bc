/*
 * Tests the writer that puts a recording on disk and publishes the byte count over a watch
 * channel. Half of the tests replace write(2) with scripted_write, which takes each call's answer
 * from a script but still writes real bytes, so the count, the published progress and the file can
 * be compared. The script, the call counter and the hook are globals shared with that plain
 * function. Each Fixture resets them, so a test fills the script only after building its Fixture.
 */
#include "recorder/progress_file.hpp"

#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

namespace tandrel::recorder::pipeline {
namespace {

// What each write(2) call answers in turn: a count to write (at most what was asked), or -errno.
std::deque<long> script;
// Counts interrupted and failed calls as well as those that wrote something.
int calls = 0;
// Runs at the start of every call, before it writes (so it sees what the previous calls published).
std::function<void()> on_call;

// Behaves like write(2) towards its caller: a negative answer becomes -1 with errno set, and a
// count is capped at the size asked for. Once the script is empty, calls write everything.
ssize_t scripted_write(int fd, const void* data, std::size_t size) {
    ++calls;
    if (on_call) on_call();
    long answer = static_cast<long>(size);
    if (!script.empty()) {
        answer = script.front();
        script.pop_front();
    }
    if (answer < 0) {
        errno = static_cast<int>(-answer);
        return -1;
    }
    return ::write(fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(answer)));
}

struct Fixture {
    Fixture() {
        script.clear();
        calls = 0;
        on_call = nullptr;
    }
    // The hook captures a test's locals by reference, so it must not stay behind in the global.
    ~Fixture() { on_call = nullptr; }
    // Must stay above path: members are initialised in the order of declaration, and path is built
    // from dir.
    testing::TempDir dir;
    std::filesystem::path path = dir / "recording.webm";
    std::pair<runtime::WatchSender<records::FileProgress>, runtime::WatchReceiver<records::FileProgress>> channel =
        runtime::watch(records::FileProgress{});

    // Good for one call per Fixture, since the sender is moved out of the channel. The receiver
    // stays in channel.second for the test to read.
    ProgressFile scripted() {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        return ProgressFile(fd, std::move(channel.first), &scripted_write);
    }
    std::string contents() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

webm::ebml::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ProgressFile, EveryWriteCallPublishesTheBytesSoFarAndInterruptionsAreRepeated) {
    Fixture f;
    auto file = f.scripted();
    // Three bytes, then two, then the rest: the final 100 is capped at the 5 bytes left. With
    // three interruptions that makes six calls for 3 + 2 + 5 = 10 bytes.
    script = {3, -EINTR, 2, -EINTR, -EINTR, 100};
    const auto payload = bytes_of("0123456789");
    ASSERT_TRUE(file.write_all(payload));
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(file.bytes_written(), 10u) << "interrupted calls count nothing";
    EXPECT_EQ(f.channel.second.get(), (records::FileProgress{10, std::nullopt, false}));
    EXPECT_EQ(f.contents(), "0123456789");
}

TEST(ProgressFile, PartialWritesAreEachVisibleToTheUploader) {
    Fixture f;
    auto file = f.scripted();
    script = {4, 4, 4};
    // The watch keeps only the latest value: the write call itself looks before each of its writes.
    std::vector<std::uint64_t> published;
    // Runs before each write, so it records what the previous call published: 0, 4, then 8. The
    // read after write_all adds the final 10, as the third answer of 4 is capped at the 2 bytes
    // left.
    on_call = [&] { published.push_back(f.channel.second.get().bytes); };
    ASSERT_TRUE(file.write_all(bytes_of("abcdefghij")));
    published.push_back(f.channel.second.get().bytes);
    EXPECT_EQ(published, (std::vector<std::uint64_t>{0, 4, 8, 10}));
    EXPECT_EQ(f.contents(), "abcdefghij");
}

TEST(ProgressFile, AFailedWriteKeepsWhatWasCountedAndRefusesEverythingAfter) {
    struct Case {
        std::string name;
        std::deque<long> script;
        std::string message;
    };
    // Both cases accept 6 bytes before failing. A return of zero sets no errno, so it has a text
    // of its own; it must also count as a failure, or the loop could repeat without progress.
    for (const auto& c : {Case{"no space", {6, -ENOSPC}, "could not write the recording file: No space left on device"},
                          Case{"write zero", {6, 0}, "could not write the recording file: write zero"}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto file = f.scripted();
        script = c.script;
        const auto written = file.write_all(bytes_of("0123456789"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.message);
        EXPECT_EQ(file.bytes_written(), 6u);
        EXPECT_EQ(f.channel.second.get().bytes, 6u);
        EXPECT_TRUE(file.broken());

        const int calls_before = calls;
        // The script is used up, so a call that got through would succeed in full and append
        // "more" after the torn write.
        EXPECT_FALSE(file.write_all(bytes_of("more")));
        EXPECT_EQ(calls, calls_before) << "nothing reaches the file after a torn write";
        EXPECT_EQ(f.contents(), "012345");
    }
}

TEST(ProgressFile, FinishingPublishesTheTotalWithTheStopTimeAndClosesTheFile) {
    Fixture f;
    auto created = ProgressFile::create(f.path, std::move(f.channel.first));
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(created->write_all(bytes_of("webm")));
    const runtime::UtcTime stop{std::chrono::seconds(1'700'000'000)};
    // The last value carries the total, the stop time and the finished flag together. The receiver
    // can still read it after the sender has gone.
    created->finish(stop);
    EXPECT_EQ(f.channel.second.get(), (records::FileProgress{4, stop, true}));
    EXPECT_FALSE(f.channel.second.sender_alive()) << "the progress channel is let go";
    EXPECT_FALSE(created->write_all(bytes_of("x"))) << "closed";
    EXPECT_EQ(f.contents(), "webm");
}

TEST(ProgressFile, ANewRecordingIsTheUsersAlone) {
    Fixture f;
    auto created = ProgressFile::create(f.path, std::move(f.channel.first));
    ASSERT_TRUE(created);
    // Compares the whole permission set, so an extra bit for the group or others fails the test.
    EXPECT_EQ(std::filesystem::status(f.path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ProgressFile, CreationTruncatesAnOldFileAndExplainsAFailure) {
    Fixture f;
    { std::ofstream(f.path) << "old contents"; }
    auto created = ProgressFile::create(f.path, std::move(f.channel.first));
    ASSERT_TRUE(created);
    // Nothing has been written yet, so it is the creation itself that empties the file.
    EXPECT_EQ(f.contents(), "");

    // The fixture's sender was moved into the first file, so the second attempt needs a channel of
    // its own.
    auto [sender, receiver] = runtime::watch(records::FileProgress{});
    const auto missing = ProgressFile::create(f.dir / "no" / "such" / "folder.webm", std::move(sender));
    ASSERT_FALSE(missing);
    // rfind from position 0 tests for a prefix; the system's reason that follows is left open.
    EXPECT_EQ(missing.error().message.rfind("create the recording file: ", 0), 0u) << missing.error().message;
}

}  // namespace
}  // namespace tandrel::recorder::pipeline
