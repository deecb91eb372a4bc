// The kept recording as the web application in the main window plays it, in a real browser engine on the
// private X server: the playback address read whole with fetch (through the scheme and through the media
// relay, which also answers HEAD), and a <video> element that plays it to the duration ffprobe reads.

#include "gtk_fixture.hpp"
#include "recorder/playback.hpp"
#include "shell/headless_fixture.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tandrel::recorder::playback {
namespace {

using nlohmann::json;
using shell::testing::GtkApp;
using shell::testing::GtkParts;

// The page script and the scheme case in the test spell this id out as c0ffee inside their own
// literals, so a change here has to be made in all three places or the page asks for a recording
// nobody registered.
constexpr const char* kCapture = "c0ffee";

// Reads an address whole and answers its status, announced length, byte count and FNV-1a digest.
constexpr const char* kPage = R"(<!doctype html><title>playback</title>
<video id="v" muted width="320" height="240"></video>
<script>
window.__read = {};
window.__readWhole = function (name, url, method) {
  fetch(url, { method: method }).then(function (r) {
    return r.arrayBuffer().then(function (b) {
      var bytes = new Uint8Array(b), h = 0x811c9dc5;
      for (var i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
      window.__read[name] = JSON.stringify({ status: r.status, length: r.headers.get("Content-Length"),
                                             bytes: bytes.length, digest: h });
    });
  }).catch(function (e) { window.__read[name] = JSON.stringify({ error: String(e) }); });
};
var v = document.getElementById("v");
window.__video = null;
v.addEventListener("timeupdate", function () {
  if (v.currentTime > 0.5 && !window.__video)
    window.__video = JSON.stringify({ readyState: v.readyState, duration: v.duration });
});
v.addEventListener("error", function () { window.__video = JSON.stringify({ error: v.error ? v.error.code : -1 }); });
v.src = "tandrel-recording://localhost/c0ffee";
v.play().catch(function (e) { window.__playError = String(e); });
</script>)";

// Uses the same start value and multiplier as the loop in kPage, and 32-bit unsigned wraparound
// stands in for Math.imul and >>> 0, so equal bytes give equal digests on both sides. Empty input
// returns the start value 0x811c9dc5, which the HEAD expectation below relies on.
std::uint32_t fnv1a(const std::string& bytes) {
    std::uint32_t h = 0x811c9dc5u;
    // Reading through unsigned char matters: where char is signed, a byte of 0x80 or more would be
    // sign-extended before the xor and the digest would part from the one computed over a
    // Uint8Array.
    for (unsigned char c : bytes) h = (h ^ c) * 0x01000193u;
    return h;
}

// SetUp encodes a short recording and keeps its bytes and duration as the reference, parts()
// offers that same file to the application, and the test compares what the page reports with the
// reference.
class PlaybackPage : public ::testing::Test {
protected:
    void SetUp() override {
        TANDREL_NEED_DESKTOP();
        for (const char* tool : {"ffmpeg", "ffprobe"}) {
            // A skip returns from SetUp at once and gtest then leaves the test body out, so a
            // machine without the tools does not report a failure.
            if (!tandrel::testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        file = dir.path() / "kept.webm";
        // Noise keeps the picture from compressing: the file is several of the pieces a whole answer is read in.
        auto made = tandrel::testing::run_child(
            {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=20", "-f", "lavfi",
             "-i", "sine=frequency=440:sample_rate=48000", "-t", "4", "-vf", "noise=alls=60:allf=t", "-c:v", "libvpx",
             "-deadline", "realtime", "-cpu-used", "8", "-b:v", "4M", "-c:a", "libopus", "-f", "webm", file.string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Four seconds at 4 Mbit/s come to about 2,000,000 bytes, which leaves room above this
        // floor of 1,572,864. A smaller file would still play but would no longer exercise an
        // answer read in several pieces.
        ASSERT_GT(bytes.size(), 3u * 512 * 1024);
        auto probed = tandrel::testing::run_child({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                                   "default=noprint_wrappers=1:nokey=1", file.string()});
        ASSERT_EQ(probed.exit_code, 0) << probed.err;
        // std::stod stops at the line end ffprobe prints after the number; the options above drop
        // the key and the section wrapper so that the number comes first.
        duration = std::stod(probed.out);
    }

    shell::Context context() {
        shell::Context out;
        out.package = {"Tandrel", "0.4.1", "com.tandrel.desktop", "tandrel-desktop"};
        out.acl = *shell::Acl::build({});
        out.assets = shell::AssetTable({shell::testing::embed("/playback.html", kPage)});
        return out;
    }

    GtkParts parts() {
        GtkParts out;
        out.invoke = [](const shell::AppHandle&, shell::PageCall&) { return false; };
        // The callback captures the fixture for its file path. That holds because the application
        // is a local of the test body and is gone before the fixture.
        out.setup = [this](const shell::AppHandle& app) -> Result<void> {
            auto state = std::make_shared<LocalPlayback>();
            // The playback is in the state before the application is given it. The formatted
            // address has to equal the one written in kPage.
            state->replace(Playback{kCapture, fmt::format("{}://localhost/{}", kScheme, kCapture)},
                           KeptFile{file, "video/webm"});
            app.manage(state);
            return ok();
        };
        out.schemes.emplace_back(kScheme, serve);
        return out;
    }

    tandrel::testing::TempDir dir;
    std::filesystem::path file;
    std::string bytes;
    double duration = 0;
};

TEST_F(PlaybackPage, TheMainWindowReadsTheRecordingWholeAndPlaysItToItsDuration) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    shell::WindowOptions options;
    options.label = "main";
    options.title = "Tandrel";
    options.page = shell::EmbeddedPage{"playback.html"};
    options.inner_size = shell::LogicalSize{640, 420};
    ASSERT_TRUE(app->handle().create_window(options));
    // Not wait_loaded: a media element that gets no byte holds the page's load event back for ever.
    ASSERT_TRUE(app->wait_for("main", "location.href === 'tandrel://localhost/playback.html' && window.__TANDREL__"
                                      " && document.readyState !== 'loading'"));

    // The media element's address is the relay's; the page reads both it and the scheme's address.
    const std::string whole = json({{"status", 200}, {"length", std::to_string(bytes.size())},
                                    {"bytes", bytes.size()}, {"digest", fnv1a(bytes)}})
                                  .dump();
    // HEAD announces the full size with no body, so the byte count is 0 and the digest is the
    // untouched start value. The length is a string because that is what headers.get returns.
    const std::string head = json({{"status", 200}, {"length", std::to_string(bytes.size())}, {"bytes", 0},
                                   {"digest", 0x811c9dc5u}})
                                 .dump();
    struct Case {
        const char* name;
        // A JavaScript expression pasted unquoted into the call: a quoted literal names the
        // scheme's address, while v.src is evaluated in the page and gives whatever the element
        // holds by then.
        const char* address;
        const char* method;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"scheme", "'tandrel-recording://localhost/c0ffee'", "GET", whole},
        {"relay", "v.src", "GET", whole},
        {"relay-head", "v.src", "HEAD", head},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This only starts the fetch. Its outcome, or its error, lands later in window.__read
        // under the case's name, which is what the wait below polls for.
        ASSERT_TRUE(app->read("main", fmt::format("window.__readWhole('{}', {}, '{}')", c.name, c.address, c.method)));
        if (!app->wait_for("main", fmt::format("window.__read['{}']", c.name), std::chrono::seconds(60))) {
            ADD_FAILURE() << "the page never read the whole answer";
            continue;
        }
        // Two layers of JSON: the engine's answer is a JSON string, and that string is itself the
        // object the page stringified.
        auto read = json::parse(*app->read("main", fmt::format("window.__read['{}']", c.name))).get<std::string>();
        // Parsing and dumping again sorts the keys, so the order in which the page wrote them does
        // not matter.
        EXPECT_EQ(json::parse(read).dump(), c.expected);
    }
    // Set when playback passes 0.5 s or by the element's error event, so a broken stream ends the
    // wait early and is told apart by the error check below.
    ASSERT_TRUE(app->wait_for("main", "window.__video", std::chrono::seconds(60)))
        << app->read("main", "window.__playError || ''").value_or("");
    auto video = json::parse(json::parse(*app->read("main", "window.__video")).get<std::string>());
    ASSERT_FALSE(video.contains("error")) << video.dump();
    // A ready state of 1 means the metadata is loaded, and without it the duration would be NaN.
    EXPECT_GE(video["readyState"].get<int>(), 1);
    EXPECT_NEAR(video["duration"].get<double>(), duration, 0.05);

    // The page assigned the scheme's address, so a loopback address here shows that the element
    // was moved to the relay.
    EXPECT_EQ(app->read("main", "v.src.indexOf('http://127.0.0.1:') === 0").value_or(""), "true");
    app->screenshot("main", "playback-whole");
}

}  // namespace
}  // namespace tandrel::recorder::playback
