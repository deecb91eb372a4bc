/*
 * Tests how a recording is kept and served for playback. The range tests write a file and call
 * respond_with directly; the offer tests go the whole way, from prepare_keep through further
 * writes to offer_recording, and then fetch the result through serve(). What those calls share is
 * the playback folder, where a new offer takes the place of the one before. The remaining tests
 * cover the parsing of names and range headers and the clearing of a folder.
 */
#include "session_fixture.hpp"

#include "recorder/playback.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

namespace tandrel::recorder::playback {
namespace {

using namespace std::chrono_literals;
using recorder::testing::SessionFixture;

// Opening for output truncates an existing file in place rather than replacing it, so a hard link
// made earlier sees the new bytes. The offer tests rely on this when they write a recording a
// second time.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The product alone repeats every 256 bytes; adding i / 251 makes neighbouring blocks differ.
// Index 0 gives 0 while index 256 gives 1, so an answer cut 256 bytes too early or too late does
// not match.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// Compares names exactly, case included, and returns the first match. The range table uses the
// same "(none)" for a header that must be absent.
std::string header(const shell::UriResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return "(none)";
}

// The whole body, streamed or not.
std::string body_of(const shell::UriResponse& response) {
    if (!response.stream) return response.body;
    std::string out;
    // An empty piece marks the end. Reading moves the stream on although the response is const, so
    // callers take the body once and keep the string.
    for (std::string piece = response.stream->next(); !piece.empty(); piece = response.stream->next()) {
        EXPECT_LE(piece.size(), 1024u * 1024u);
        out += piece;
    }
    return out;
}

class Ranges : public ::testing::Test {
protected:
    tandrel::testing::TempDir dir;
    // Each call overwrites the same path, and the result holds that path rather than the bytes. An
    // answer must therefore be read to its end before the next call.
    KeptFile keep(const std::string& bytes) {
        const auto path = dir / "kept.webm";
        write_file(path, bytes);
        return KeptFile{path, "video/webm"};
    }
};

TEST_F(Ranges, AreAnsweredAsTheRangeCasesSay) {
    struct Case {
        std::size_t size;
        std::optional<std::string> range;
        int status;
        std::string content_range;  // "(none)" when absent
        std::uint64_t first;        // of the bytes answered
        std::uint64_t length;
    };
    // A range answer is capped at 8 MiB, so "bytes=0-" on 20,000,000 bytes ends at 8,388,607. An
    // end past the file is cut back, a suffix longer than the file means all of it, and of several
    // ranges only the first is answered. A range that parses but selects nothing gets 416. One
    // that does not parse, through another unit, inner spaces or a number too large, is ignored
    // and the whole file is sent with 200.
    const std::vector<Case> cases{
        {20'000'000, "bytes=0-", 206, "bytes 0-8388607/20000000", 0, 8'388'608},
        {1000, "bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {1000, "bytes=100-99999999999", 206, "bytes 100-999/1000", 100, 900},
        {100, "bytes=-500", 206, "bytes 0-99/100", 0, 100},
        {100, "bytes=-0", 416, "bytes */100", 0, 0},
        {100, "bytes=0-10,20-30", 206, "bytes 0-10/100", 0, 11},
        {100, " bytes=5-9 ", 206, "bytes 5-9/100", 5, 5},
        {100, "bytes=+5-+9", 206, "bytes 5-9/100", 5, 5},
        {1000, "bytes=1000-", 416, "bytes */1000", 0, 0},
        {100, "bytes=9-5", 416, "bytes */100", 0, 0},
        {100, "Bytes=0-10", 200, "(none)", 0, 100},
        {100, "items=0-10", 200, "(none)", 0, 100},
        {100, "bytes=abc", 200, "(none)", 0, 100},
        {100, "bytes=- ", 200, "(none)", 0, 100},
        {100, "bytes=5 - 9", 200, "(none)", 0, 100},
        {100, "bytes=x-5", 200, "(none)", 0, 100},
        {100, "bytes=5-x", 200, "(none)", 0, 100},
        {100, "bytes=99999999999999999999-", 200, "(none)", 0, 100},
        {100, std::nullopt, 200, "(none)", 0, 100},
        {0, std::nullopt, 200, "(none)", 0, 0},
        {0, "bytes=0-", 416, "bytes */0", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("no range") + " on " + std::to_string(c.size));
        const std::string bytes = pattern(c.size);
        const auto response = respond_with(keep(bytes), c.range);
        EXPECT_EQ(response.status, c.status);
        // Guards the three fixed indices below; the order of these headers is checked too.
        ASSERT_GE(response.headers.size(), 3u);
        EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type", "video/webm"}));
        EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"Accept-Ranges", "bytes"}));
        EXPECT_EQ(response.headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        EXPECT_EQ(header(response, "Content-Range"), c.content_range);
        // The length of the part sent, not of the file: 100 for "bytes=100-199" and 0 for a 416.
        EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.length));
        const std::string body = body_of(response);
        EXPECT_EQ(body.size(), c.length);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(body == bytes.substr(c.first, c.length));
        // Only the 200 answer streams; a range answer is in memory and at most 8 MiB.
        EXPECT_EQ(response.stream != nullptr, c.status == 200);
    }
}

TEST_F(Ranges, MissingAndUnreadableFiles) {
    // No kept file at all is a 404, with or without a range, whereas a kept file that cannot be
    // read is a 500 with one logged line. Neither carries headers.
    EXPECT_EQ(respond_with(std::nullopt, std::nullopt).status, 404);
    EXPECT_TRUE(respond_with(std::nullopt, "bytes=0-").headers.empty());
    diagnostics::Capture lines;
    const auto gone = respond_with(KeptFile{dir / "gone.webm", "audio/webm"}, std::nullopt);
    EXPECT_EQ(gone.status, 500);
    EXPECT_TRUE(gone.headers.empty());
    EXPECT_EQ(recorder::testing::count_lines(lines, "playback: could not read the recording: "), 1u);
}

TEST(RequestedNames, DropSlashesAndQueries) {
    EXPECT_EQ(requested_name("/abc"), "abc");
    EXPECT_EQ(requested_name("//abc/"), "abc");
    EXPECT_EQ(requested_name("/abc?t=5"), "abc");
    EXPECT_EQ(requested_name(""), "");
    EXPECT_EQ(requested_name("/a%20b"), "a%20b");  // not decoded
    // A tab is let through, but the DEL character and bytes outside ASCII make the whole header
    // value unusable.
    EXPECT_EQ(usable_range(std::string_view{"bytes=0-\t"}), std::optional<std::string>{"bytes=0-\t"});
    EXPECT_EQ(usable_range(std::string_view{"bytes=0-\x7f"}), std::nullopt);
    EXPECT_EQ(usable_range(std::string_view{"bytes=\xc3\xa9"}), std::nullopt);
}

TEST(Clear, RemovesFilesAndLinksButNotWhatLinksPointToNorSubfolders) {
    tandrel::testing::TempDir dir;
    const auto folder = dir / "playback";
    std::filesystem::create_directories(folder / "sub");
    write_file(folder / "a.webm", "a");
    write_file(folder / "sub" / "inner.webm", "inner");
    write_file(dir / "outside.webm", "keep me");
    std::filesystem::create_symlink(dir / "outside.webm", folder / "link.webm");
    // This link leads back to the directory that holds the folder itself, so a clear that followed
    // it would reach outside.webm.
    std::filesystem::create_directory_symlink(dir.path(), folder / "dirlink");
    clear(folder);
    EXPECT_FALSE(std::filesystem::exists(folder / "a.webm"));
    // is_symlink looks at the link itself. exists would follow it, and would also report false for
    // a link left behind with its target deleted.
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "link.webm"));
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "dirlink"));
    EXPECT_EQ(read_file(dir / "outside.webm"), "keep me");
    EXPECT_EQ(read_file(folder / "sub" / "inner.webm"), "inner");
    clear(dir / "nowhere");  // an unlistable folder is no fault
}

class Offers : public SessionFixture {
protected:
    // The folder is created first because an ofstream does not create missing parents; the write
    // would fail without a sign.
    std::filesystem::path recording(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(recordings_dir());
        const auto path = recordings_dir() / name;
        write_file(path, bytes);
        return path;
    }
    shell::UriResponse fetch(const std::string& url, std::optional<std::string> range = std::nullopt) {
        shell::UriRequest request;
        request.url = url;
        const auto path_at = url.find('/', url.find("://") + 3);
        request.path = url.substr(path_at, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - path_at);
        if (range) request.headers.emplace_back("Range", *range);
        std::promise<shell::UriResponse> answer;
        auto future = answer.get_future();
        // The answer arrives through a callback that may run after serve returns, so the fixture
        // is advanced until the promise is fulfilled. The callback holds the promise by reference,
        // which ties it to this call.
        serve(app(), request, shell::UriResponder([&answer](shell::UriResponse r) { answer.set_value(std::move(r)); }));
        EXPECT_TRUE(advance_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 5s));
        return future.get();
    }
};

TEST_F(Offers, KeepTheFinishedFileEvenWhenTheUploadRemovesItMeanwhile) {
    const std::string bytes = pattern(5000);
    const auto path = recording("r1.webm", pattern(100));
    // The file holds 100 bytes at this point. The 5,000 bytes fetched later show that a keep
    // follows the file as it grows instead of fixing its present contents.
    auto keep = prepare_keep(app(), "c-1", path);
    ASSERT_TRUE(keep);
    // The file grows to its end, and the upload finalises and removes it before the offer.
    write_file(path, bytes);
    std::filesystem::remove(path);
    // By now the original path is gone, so the offer can draw only on the keep. The kind given
    // here decides the content type of the answers, audio/webm in this case.
    offer_recording(app(), "c-1", std::move(keep), records::RecordingKind::Audio);

    EXPECT_EQ(page_events(kPlaybackEvent).back().dump(), R"({"captureId":"c-1","url":"tandrel-recording://localhost/c-1"})");
    // Asking for the current playback gives the same payload as the latest event.
    EXPECT_EQ(desktop_playback(app()), page_events(kPlaybackEvent).back());
    for (const std::string url : {"tandrel-recording://localhost/c-1", "tandrel-recording://localhost//c-1/",
                                  "tandrel-recording://localhost/c-1?t=5"}) {
        const auto response = fetch(url);
        EXPECT_EQ(response.status, 200) << url;
        EXPECT_EQ(header(response, "Content-Type"), "audio/webm");
        EXPECT_TRUE(body_of(response) == bytes);
    }
    EXPECT_EQ(fetch("tandrel-recording://localhost/c-2").status, 404);
    // A range answer is held in memory, so its body can be compared without going through the
    // stream.
    EXPECT_EQ(fetch("tandrel-recording://localhost/c-1", "bytes=10-19").body, bytes.substr(10, 10));

    // Personal data: the folder and the kept file are the user's alone.
    struct stat info {};
    ASSERT_EQ(::stat(playback_dir().c_str(), &info), 0);
    // The mask strips the file type bits, which st_mode carries next to the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((playback_dir() / "c-1.webm").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Offers, AFileThatCouldNotBeFinishedIsOfferedWithoutAnAddress) {
    // c-1 is offered in full first, so that the failed second recording has something to displace.
    auto first = prepare_keep(app(), "c-1", recording("r1.webm", "one"));
    offer_recording(app(), "c-1", std::move(first), records::RecordingKind::Video);
    auto second = prepare_keep(app(), "c-2", recording("r2.webm", "two"));
    second.reset();  // finishing failed
    // An offer without a keep is still an offer: the page is told that the url is null, and c-1
    // stops being served and loses its file. Releasing the second keep has removed its file as
    // well, which is why the folder ends up empty.
    offer_recording(app(), "c-2", std::nullopt, records::RecordingKind::Video);
    EXPECT_EQ(page_events(kPlaybackEvent).back().dump(), R"({"captureId":"c-2","url":null})");
    EXPECT_EQ(fetch("tandrel-recording://localhost/c-1").status, 404);
    EXPECT_EQ(fetch("tandrel-recording://localhost/c-2").status, 404);
    EXPECT_TRUE(std::filesystem::is_empty(playback_dir()));
}

TEST_F(Offers, TwoOffersLeaveOnlyTheSecondFile) {
    offer_recording(app(), "c-1", prepare_keep(app(), "c-1", recording("r1.webm", "one")), records::RecordingKind::Video);
    // The argument is evaluated first, so c-2 is prepared while c-1 is still on offer. Preparing
    // must not disturb the earlier file, and offering must not remove the new one.
    offer_recording(app(), "c-2", prepare_keep(app(), "c-2", recording("r2.webm", "two")), records::RecordingKind::Video);
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(playback_dir())) names.push_back(entry.path().filename());
    // The kept file is named after the capture id, not after r2.webm.
    EXPECT_EQ(names, std::vector<std::string>{"c-2.webm"});
    EXPECT_EQ(body_of(fetch("tandrel-recording://localhost/c-2")), "two");
}

TEST_F(Offers, CopyWhenTheFileCannotBeLinked) {
    // A recording on another file system cannot be hard-linked into the playback folder.
    const std::filesystem::path other = "/dev/shm";
    struct stat a {};
    struct stat b {};
    std::filesystem::create_directories(recordings_dir());
    // Hard links work only within one file system, which st_dev identifies. With equal devices the
    // link would succeed and the copy would go untested, so the test is skipped.
    if (::stat(other.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system to copy from";
    }
    // The folder is shared by the whole machine, so the process id keeps parallel runs from
    // writing to the same file.
    const auto path = other / fmt::format("tandrel-playback-{}.webm", ::getpid());
    write_file(path, "early");
    auto keep = prepare_keep(app(), "c-1", path);
    ASSERT_TRUE(keep);
    // Written after prepare_keep, so a copy taken only at that point would still say "early".
    write_file(path, "the finished file");
    offer_recording(app(), "c-1", std::move(keep), records::RecordingKind::Video);
    // Unlike a linked recording, which may vanish before the offer, this one is removed only after
    // it; the served bytes must come from the copy.
    std::filesystem::remove(path);
    EXPECT_EQ(body_of(fetch("tandrel-recording://localhost/c-1")), "the finished file");
}

}  // namespace
}  // namespace tandrel::recorder::playback
