// The GTK backend in a real browser engine, on a private X server: the page bridge and its permission
// check against the address the top frame committed (calls from other frames, from scripts past the bridge
// and from pages on their way out refused), events, scripts, a custom scheme that a <video> element plays
// from, navigation hooks (each answer of the main frame's loads, redirects included, and new windows on a
// gesture), the tray menu and message dialogs.

#include "diagnostics/capture.hpp"
#include "gtk_fixture.hpp"
#include "local_service/local_service.hpp"
#include "shell/gtk/indicator_tray.hpp"
#include "shell/headless_fixture.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <atomic>
#include <utility>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace tandrel::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::GtkApp;
using testing::GtkParts;

// Records what the program's dispatcher saw.
struct Seen {
    std::mutex mutex;
    std::vector<PageCall> calls;
    void add(const PageCall& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::size_t count(const std::string& command) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(),
                                                       [&](const PageCall& c) { return c.command == command; }));
    }
};

// The answer the page must see with its keys in this order, and a text that needs escaping.
ordered_json ordered_answer() {
    ordered_json value;
    value["zulu"] = 1;
    value["alpha"] = "grüß \u2028 \"quoted\" </script>";
    value["mike"] = ordered_json::object();
    value["mike"]["yankee"] = true;
    value["mike"]["bravo"] = nullptr;
    value["list"] = ordered_json::array({3, 1, 2});
    return value;
}

// As the page's own JSON.stringify writes it back (it leaves U+2028 unescaped).
constexpr const char* kOrderedText =
    "{\"zulu\":1,\"alpha\":\"grüß \u2028 \\\"quoted\\\" </script>\",\"mike\":{\"yankee\":true,\"bravo\":null},"
    "\"list\":[3,1,2]}";

// Pages call through this helper, defined in every page of the tests: the outcome lands in __outcome.
constexpr const char* kTryScript = R"JS(
window.__outcome = null;
window.__try = function (cmd, args) {
  window.__outcome = null;
  window.__TANDREL__.invoke(cmd, args || {}).then(
    function (v) { window.__outcome = JSON.stringify({ ok: true, value: v }); },
    function (e) { window.__outcome = JSON.stringify({ ok: false, error: String(e) }); });
};
)JS";

// Pages of another origin (another port of this machine), served on the main thread's loop as the tests
// pump it.
class OtherOrigin {
public:
    OtherOrigin() {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, +[](SoupServer*, SoupServerMessage* message, const char* path,
                                                     GHashTable*, gpointer self) {
            auto& origin = *static_cast<OtherOrigin*>(self);
            const std::string asked = path ? path : "";
            origin.seen_.push_back(asked);
            if (auto to = origin.redirects_.find(asked); to != origin.redirects_.end()) {
                soup_server_message_set_redirect(message, SOUP_STATUS_FOUND, to->second.c_str());
                return;
            }
            auto& pages = origin.pages_;
            auto found = pages.find(asked);
            if (found == pages.end()) {
                soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
                return;
            }
            soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
            soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, found->second.data(),
                                             found->second.size());
        }, this, nullptr);
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr));
        GSList* uris = soup_server_get_uris(server_);
        if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~OtherOrigin() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    void page(const std::string& path, std::string html) { pages_[path] = std::move(html); }
    // Answers `path` with a 302 to `to`.
    void redirect(const std::string& path, std::string to) { redirects_[path] = std::move(to); }
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    // The paths asked for since the last call, in order.
    std::vector<std::string> take_seen() { return std::exchange(seen_, {}); }

private:
    SoupServer* server_ = nullptr;
    int port_ = 0;
    std::map<std::string, std::string> pages_;
    std::map<std::string, std::string> redirects_;
    std::vector<std::string> seen_;
};

// Posts straight to the shell's handler, past any bridge: a call with no key, one with a guessed key, and a
// subscription.
constexpr const char* kPostPastTheBridge = R"JS(
(function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tandrel;
  if (!handler) return "no handler";
  [{ id: 1, cmd: "echo", args: {} },
   { id: 2, cmd: "echo", args: {}, key: "0123456789abcdef0123456789abcdef" },
   { id: 3, cmd: "core:event|listen", args: { event: "tick", handler: 1 } }].forEach(function (m) {
    handler.postMessage(JSON.stringify(m));
  });
  return "posted";
})())JS";

class GtkShell : public ::testing::Test {
protected:
    void SetUp() override {
        TANDREL_NEED_DESKTOP();
        service.emplace();
        granted = fmt::format("http://127.0.0.1:{}/app*", service->port());
    }

    Context context() {
        Context out;
        out.package = {"Tandrel", "0.4.1", "com.tandrel.desktop", "tandrel-desktop"};
        auto acl = Acl::build({
            {"echo", {{{true, {}}, {"main"}}, {{false, granted}, {"main"}}}},
            {"report", {{{true, {}}, {"main"}}}},
            {"core:event|listen", {{{true, {}}, {"main"}}, {{false, granted}, {"main"}}}},
            {"core:event|unlisten", {{{true, {}}, {"main"}}, {{false, granted}, {"main"}}}},
        });
        EXPECT_TRUE(acl.has_value());
        out.acl = std::move(*acl);
        out.assets = AssetTable({
            testing::embed("/index.html", "<!doctype html><title>Tandrel</title><p>local page</p>"),
            testing::embed("/events.html", R"(<!doctype html><title>events</title><p>events</p><script>
              window.__got = [];
              window.__TANDREL__.listen("tick", function (p) { window.__got.push(JSON.stringify(p)); })
                .then(function () { window.__ready = true; }, function (e) { window.__ready = String(e); });
            </script>)"),
            testing::embed("/scripts.html", R"(<!doctype html><title>scripts</title><p>scripts</p><script>
              window.__order = (window.__order || "") + "page";
            </script>)"),
            testing::embed("/video.html", R"(<!doctype html><title>video</title>
              <video id="v" muted width="320" height="240"></video>
              <script>
              var v = document.getElementById("v");
              v.src = "tandrel-recording://localhost/rec.webm";
              window.__video = null;
              v.addEventListener("timeupdate", function () {
                if (v.currentTime > 0.5 && !window.__video)
                  window.__video = JSON.stringify({ readyState: v.readyState, duration: v.duration, currentTime: v.currentTime });
              });
              v.addEventListener("error", function () { window.__video = JSON.stringify({ error: v.error ? v.error.code : -1 }); });
              v.play().catch(function (e) { window.__playError = String(e); });
            </script>)"),
            testing::embed("/frames.html", R"(<!doctype html><title>frames</title>
              <iframe id="inner" src="tandrel://localhost/inner.html" onload="window.__inner = true"></iframe>
              <a id="away" href="https://example.invalid/elsewhere">away</a>
              <a id="target" href="https://example.invalid/tab" target="_blank">tab</a>
              <script>
              window.open("https://example.invalid/by-script");
              document.getElementById("target").click();
            </script>)"),
            testing::embed("/inner.html", "<!doctype html><title>inner</title><p>inner page</p>"),
        });
        return out;
    }

    GtkParts parts() {
        GtkParts out;
        out.invoke = [this](const AppHandle&, PageCall& call) {
            seen.add(call);
            if (call.command == "echo") {
                // Answered from another thread, as a task of the program would.
                std::thread([resolver = call.resolver] { resolver.resolve(ordered_answer()); }).join();
                return true;
            }
            return false;
        };
        return out;
    }

    static WindowOptions window(std::string label, PageSource page) {
        WindowOptions options;
        options.label = std::move(label);
        options.page = std::move(page);
        options.title = "Tandrel";
        options.inner_size = LogicalSize{640, 420};
        options.init_scripts = {kTryScript};
        return options;
    }

    std::string app_url(const std::string& host) const { return fmt::format("http://{}:{}/app", host, service->port()); }

    std::optional<local_service::LocalService> service;
    std::string granted;
    Seen seen;
};

TEST_F(GtkShell, PageInvokesAGrantedCommandAndGetsItsAnswerInKeyOrder) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->handle().create_window(window("main", RemotePage{app_url("127.0.0.1")})));
    ASSERT_TRUE(app->wait_loaded("main", app_url("127.0.0.1")));
    ASSERT_TRUE(app->read("main", R"(__try("echo", {text: "grüß", n: 7}))"));
    ASSERT_TRUE(app->wait_for("main", "window.__outcome"));

    auto outcome = app->read("main", "window.__outcome");
    ASSERT_TRUE(outcome);
    auto seen_by_page = json::parse(*outcome).get<std::string>();
    EXPECT_EQ(seen_by_page, std::string(R"({"ok":true,"value":)") + kOrderedText + "}");
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.calls.size(), 1u);
        EXPECT_EQ(seen.calls[0].window, "main");
        EXPECT_EQ(seen.calls[0].origin.url, app_url("127.0.0.1"));
        EXPECT_FALSE(seen.calls[0].origin.local);
        EXPECT_EQ(seen.calls[0].args, json({{"text", "grüß"}, {"n", 7}}));
    }
    app->screenshot("main", "bridge-invoke");
}

// The origin is the address the web view shows when the call arrives: another host, a page reached by
// navigation, or a window the command is not granted to are refused with the shell's text, and the
// dispatcher never sees the call.
TEST_F(GtkShell, CallsFromPagesOfOtherOriginsAreRefused) {
    struct Case {
        const char* name;
        std::string label;
        PageSource first;
        std::optional<std::string> then;   // navigated to before the call
        std::string command;
    };
    const std::vector<Case> cases = {
        {"other-host", "main", RemotePage{app_url("localhost")}, std::nullopt, "echo"},
        {"after-navigation", "main", EmbeddedPage{"index.html"}, app_url("localhost"), "echo"},
        {"listen-other-host", "main", RemotePage{app_url("localhost")}, std::nullopt, "core:event|listen"},
        {"other-window", "prompt", EmbeddedPage{"index.html"}, std::nullopt, "echo"},
    };
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = app->handle().create_window(window(c.label, c.first));
        ASSERT_TRUE(created);
        ASSERT_TRUE(app->wait_loaded(c.label, std::holds_alternative<RemotePage>(c.first)
                                                   ? std::get<RemotePage>(c.first).url
                                                   : "tandrel://localhost/" + std::get<EmbeddedPage>(c.first).path));
        if (c.then) {
            // The granted local page calls first: the same window is allowed before it moves on.
            ASSERT_TRUE(app->read(c.label, R"(__try("echo"))"));
            ASSERT_TRUE(app->wait_for(c.label, "window.__outcome"));
            EXPECT_NE(app->read(c.label, "window.__outcome")->find(R"(\"ok\":true)"), std::string::npos);
            ASSERT_TRUE((*created)->navigate(*c.then));
            ASSERT_TRUE(app->wait_loaded(c.label, *c.then));
        }
        std::size_t before = seen.count(c.command);
        ASSERT_TRUE(app->read(c.label, fmt::format("__try({}, {{event: 'tick'}})", json(c.command).dump())));
        ASSERT_TRUE(app->wait_for(c.label, "window.__outcome"));
        auto outcome = json::parse(json::parse(*app->read(c.label, "window.__outcome")).get<std::string>());
        EXPECT_EQ(outcome, json({{"ok", false}, {"error", fmt::format("Command {} not allowed by ACL", c.command)}}));
        // A page that posts its own idea of where it comes from is checked the same way.
        ASSERT_TRUE(app->read(c.label, fmt::format(R"((function () {{ window.webkit.messageHandlers.tandrel.postMessage(JSON.stringify(
            {{id: 99, cmd: {}, args: {{}}, origin: "tandrel://localhost", window: "main", url: {}}})); return true; }})())",
                                                   json(c.command).dump(), json(app_url("127.0.0.1")).dump())));
        app->pump_until([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(seen.count(c.command), before);
        app->screenshot(c.label, std::string("bridge-refused-") + c.name);
        ASSERT_TRUE((*created)->close());
        ASSERT_TRUE(app->pump_until([&] { return !app->handle().window(c.label); }));
    }
}

// The handler is reachable from every frame and from the page's own scripts; only the top frame's bridge
// holds the key of the document that is there. A frame of another origin inside the granted page, and the
// page posting past its bridge, are refused: the dispatcher never sees the call, no answer reaches the
// page, and one line per page says so.
TEST_F(GtkShell, CallsPostedPastTheTopFramesBridgeAreRefused) {
    OtherOrigin other;
    other.page("/frame", std::string("<!doctype html><title>frame</title><script>document.title = ") +
                             kPostPastTheBridge + ";</script>");
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->handle().create_window(window("main", RemotePage{app_url("127.0.0.1")})));
    ASSERT_TRUE(app->wait_loaded("main", app_url("127.0.0.1")));
    const std::string refused = "a page of main sent a call without its page's key: refused";

    struct Case {
        const char* name;
        std::string script;  // run in the granted page; sets window.__posted once the posts are made
    };
    const std::vector<Case> cases = {
        {"frame-of-another-port",
         fmt::format(R"((function () {{ var f = document.createElement("iframe");
            f.onload = function () {{ window.__posted = f.contentWindow ? "loaded" : "no frame"; }};
            f.src = {}; document.body.appendChild(f); return true; }})())",
                     json(other.url("/frame")).dump())},
        {"page-past-its-bridge", std::string("(function () { window.__posted = ") + kPostPastTheBridge + "; return true; })()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics::Capture lines;
        ASSERT_TRUE(app->read("main", "window.__posted = null; window.__outcome = null; true"));
        ASSERT_TRUE(app->read("main", c.script));
        ASSERT_TRUE(app->wait_for("main", "window.__posted"));
        app->pump_until([] { return false; }, std::chrono::seconds(1));
        // The posts arrived (and were refused) before the page posts again below.
        const auto first = lines.lines();
        EXPECT_EQ(std::count(first.begin(), first.end(), refused), 1) << lines.text();
        EXPECT_EQ(seen.count("echo"), 0u);
        EXPECT_EQ(seen.count("core:event|listen"), 0u);
        EXPECT_EQ(*app->read("main", "window.__outcome"), "null");
        // Again from the same page: still one line for it.
        ASSERT_TRUE(app->read("main", std::string("(function () { return ") + kPostPastTheBridge + "; })()"));
        app->pump_until([] { return false; }, std::chrono::seconds(1));
        const auto written = lines.lines();
        EXPECT_EQ(std::count(written.begin(), written.end(), refused), 1) << lines.text();
        // The page's own calls through its bridge go on as before.
        ASSERT_TRUE(app->read("main", R"(__try("echo"))"));
        ASSERT_TRUE(app->wait_for("main", "window.__outcome"));
        EXPECT_NE(app->read("main", "window.__outcome")->find(R"(\"ok\":true)"), std::string::npos);
        EXPECT_EQ(seen.count("echo"), 1u);
        app->screenshot("main", std::string("bridge-past-") + c.name);
        // The next page is another page: its first refused post is written again.
        ASSERT_TRUE(app->read("main", "location.reload(); true"));
        ASSERT_TRUE(app->wait_for("main", "document.readyState === 'complete' && window.__posted === undefined"));
        ASSERT_TRUE(app->wait_loaded("main", app_url("127.0.0.1")));
        std::lock_guard lock(seen.mutex);
        seen.calls.clear();
    }
    // Nor does a script of the page see its key on the way out of the bridge.
    ASSERT_TRUE(app->read("main", R"((function () {
        window.__stolen = null;
        Object.defineProperty(Object.prototype, "toJSON", { configurable: true, writable: true, value: function () {
          if (typeof this.key === "string") window.__stolen = this.key;
          return this;
        } });
        __try("echo", { text: "hi" });
        return true; })())"));
    ASSERT_TRUE(app->wait_for("main", "window.__outcome"));
    EXPECT_NE(app->read("main", "window.__outcome")->find(R"(\"ok\":true)"), std::string::npos) << *app->read("main", "window.__outcome");
    EXPECT_EQ(*app->read("main", "window.__stolen"), "null");
}

// A page of an origin that is not granted calls again and again while the window navigates to one that is
// (the page itself, or the program as after a sign-in): the load stays under way (its answer is held), the
// old page runs on and calls meanwhile, and none of its calls is taken as the new page's. Once the new page
// is there, its own calls are.
TEST_F(GtkShell, APageOnItsWayOutGetsNoAnswerAsThePageItNavigatesTo) {
    const std::string next = "tandrel://localhost/index.html";
    struct Case {
        const char* name;
        bool by_page;
    };
    const std::vector<Case> cases = {{"navigated-by-the-page", true}, {"navigated-by-the-program", false}};
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = app->handle().create_window(window("main", RemotePage{app_url("localhost")}));
        ASSERT_TRUE(created);
        ASSERT_TRUE(app->wait_loaded("main", app_url("localhost")));
        app->backend().hold_answers([next](const std::string& url) { return url == next; });
        ASSERT_TRUE(app->read("main", R"((function () {
          window.__answers = [];
          setInterval(function () {
            window.__TANDREL__.invoke("echo", {}).then(function (v) { window.__answers.push(JSON.stringify(v)); },
                                                       function () {});
            window.webkit.messageHandlers.tandrel.postMessage(JSON.stringify({ id: 7, cmd: "echo", args: {} }));
          }, 0);
          return true; })())"));
        if (c.by_page) {
            ASSERT_TRUE(app->read("main", fmt::format("location.href = {}; true", json(next).dump())));
        } else {
            ASSERT_TRUE((*created)->navigate(next));
        }
        ASSERT_TRUE(app->pump_until([&] { return app->backend().held_answers() > 0; }));
        // The old page still runs, and calls, while the new one is on its way.
        app->pump_until([] { return false; }, std::chrono::seconds(2));
        EXPECT_EQ(app->read("main", "location.href").value_or(""), json(app_url("localhost")).dump());
        EXPECT_EQ(app->read("main", "window.__answers.length").value_or(""), "0");
        EXPECT_EQ(seen.count("echo"), 0u);
        app->backend().release_held_answers();
        ASSERT_TRUE(app->wait_loaded("main", next));
        app->pump_until([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(seen.count("echo"), 0u);
        ASSERT_TRUE(app->read("main", R"(__try("echo"))"));
        ASSERT_TRUE(app->wait_for("main", "window.__outcome"));
        EXPECT_NE(app->read("main", "window.__outcome")->find(R"(\"ok\":true)"), std::string::npos);
        {
            std::lock_guard lock(seen.mutex);
            ASSERT_EQ(seen.calls.size(), 1u);
            EXPECT_TRUE(seen.calls[0].origin.local);
            seen.calls.clear();
        }
        ASSERT_TRUE((*created)->close());
        ASSERT_TRUE(app->pump_until([&] { return !app->handle().window("main"); }));
    }
}

TEST_F(GtkShell, EventsReachListeningPagesInOrderWithTheirKeyOrder) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->handle().create_window(window("main", EmbeddedPage{"events.html"})));
    ASSERT_TRUE(app->wait_for("main", "window.__ready === true"));

    constexpr int kEvents = 200;
    auto handle = app->handle();
    // Emitted from another thread while the main thread keeps running the loop.
    std::thread emitter([handle] {
        for (int i = 0; i < kEvents; ++i) {
            ordered_json payload;
            payload["n"] = i;
            payload["zulu"] = "last letter";
            payload["alpha"] = ordered_json::object({{"yankee", i % 3}, {"bravo", "b"}});
            EXPECT_TRUE(handle.emit("tick", payload));
            EXPECT_TRUE(handle.emit("unheard", payload));
        }
    });
    ASSERT_TRUE(app->wait_for("main", fmt::format("window.__got.length >= {}", kEvents)));
    emitter.join();
    auto got = json::parse(*app->read("main", "window.__got"));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_EQ(got[i].get<std::string>(),
                  fmt::format(R"({{"n":{},"zulu":"last letter","alpha":{{"yankee":{},"bravo":"b"}}}})", i, i % 3));
    }
    app->screenshot("main", "events-in-order");
}

TEST_F(GtkShell, ScriptsHandedToTheWindowRun) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    auto options = window("main", EmbeddedPage{"scripts.html"});
    options.init_scripts.push_back("document.documentElement.dataset.shell = 'desktop'; window.__order = 'first,';");
    options.init_scripts.push_back("window.__order += 'second,';");
    auto created = app->handle().create_window(options);
    ASSERT_TRUE(created);
    ASSERT_TRUE(app->wait_loaded("main", "tandrel://localhost/scripts.html"));
    EXPECT_EQ(*app->read("main", "window.__order"), R"("first,second,page")");
    EXPECT_EQ(*app->read("main", "document.documentElement.dataset.shell"), R"("desktop")");

    // From another thread, as the program's tasks do; and again on reload, where the scripts run again.
    std::thread([window = *created] {
        EXPECT_TRUE(window->eval("document.title = 'evaluated'; document.body.style.background = '#cde';"));
    }).join();
    ASSERT_TRUE(app->wait_for("main", "document.title === 'evaluated'"));
    EXPECT_TRUE(app->pump_until([&] { return (*created)->title().value_or("") == "Tandrel"; }));
    app->screenshot("main", "scripts-run");
    ASSERT_TRUE(app->read("main", "location.reload()"));
    ASSERT_TRUE(app->wait_for("main", "document.title === 'scripts' && window.__order === 'first,second,page'"));
}

// A WebM recording made by ffmpeg, served by a scheme handler that answers ranges from another thread.
TEST_F(GtkShell, CustomSchemeServesAWebmThatAVideoElementPlays) {
    tandrel::testing::TempDir dir;
    auto file = dir.path() / "rec.webm";
    std::string command = fmt::format(
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=20 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 3 -c:v libvpx -b:v 400k -c:a libopus -f webm '{}'",
        file.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);

    std::mutex mutex;
    std::vector<std::string> ranges;
    std::vector<std::string> windows;
    std::vector<std::thread> workers;
    auto p = parts();
    p.schemes.emplace_back("tandrel-recording", [&](const AppHandle&, UriRequest request, UriResponder responder) {
        {
            std::lock_guard lock(mutex);
            const std::string* range = request.header("Range");
            ranges.push_back(range ? *range : "");
            windows.push_back(request.window);
        }
        std::lock_guard lock(mutex);
        workers.emplace_back([&bytes, request = std::move(request), responder] {
            if (request.path != "/rec.webm") {
                responder.respond(UriResponse{404, {{"Content-Type", "text/plain"}}, "not found", nullptr});
                return;
            }
            const std::string* range = request.header("Range");
            std::size_t from = 0, to = bytes.size() - 1;
            if (range && std::sscanf(range->c_str(), "bytes=%zu-%zu", &from, &to) >= 1) {
                to = std::min(to, bytes.size() - 1);
                responder.respond(UriResponse{206,
                                              {{"Content-Type", "video/webm"},
                                               {"Accept-Ranges", "bytes"},
                                               {"Content-Range", fmt::format("bytes {}-{}/{}", from, to, bytes.size())}},
                                              bytes.substr(from, to - from + 1), nullptr});
                return;
            }
            responder.respond(UriResponse{200, {{"Content-Type", "video/webm"}, {"Accept-Ranges", "bytes"}}, bytes, nullptr});
        });
    });
    auto app = GtkApp::start(context(), std::move(p));
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->handle().create_window(window("main", EmbeddedPage{"video.html"})));
    ASSERT_TRUE(app->wait_for("main", "window.__video", std::chrono::seconds(90)))
        << app->read("main", "window.__playError || ''").value_or("");
    auto video = json::parse(json::parse(*app->read("main", "window.__video")).get<std::string>());
    ASSERT_FALSE(video.contains("error")) << video.dump();
    EXPECT_GE(video["readyState"].get<int>(), 3);
    EXPECT_NEAR(video["duration"].get<double>(), 3.0, 0.1);
    EXPECT_GT(video["currentTime"].get<double>(), 0.5);
    {
        std::lock_guard lock(mutex);
        // WebKit asks for ranges once it has more than one read in flight; a small file may come whole.
        EXPECT_FALSE(ranges.empty());
        EXPECT_TRUE(std::all_of(windows.begin(), windows.end(), [](const std::string& w) { return w == "main"; }));
    }
    app->screenshot("main", "video-plays");
    // The web view may still be reading when the application ends; answers after that go nowhere.
    app.reset();
    std::lock_guard lock(mutex);
    for (auto& worker : workers) worker.join();
}

// The local service's stand-in of the web application, as the main window shows it in development.
TEST_F(GtkShell, TheStandInPageShowsStatusLevelsAndTranscriptLines) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    auto options = window("main", RemotePage{app_url("127.0.0.1")});
    options.inner_size = LogicalSize{1000, 780};
    options.init_scripts.push_back("document.documentElement.dataset.shell = 'desktop';");
    ASSERT_TRUE(app->handle().create_window(options));
    ASSERT_TRUE(app->wait_loaded("main", app_url("127.0.0.1")));
    EXPECT_EQ(*app->read("main", "document.getElementById('shell-marker').textContent"), R"("desktop")");
    EXPECT_EQ(*app->read("main", "document.querySelectorAll('button[data-cmd]').length"), "7");
    // Its three listeners are in place once the page has subscribed.
    ordered_json status = {{"captureId", "c1"}, {"meetingId", nullptr}, {"appName", "Zoom"}, {"title", "Zoom call"},
                           {"elapsedMs", 65400}, {"paused", false}, {"levels", {{"system", 0.5}, {"microphone", 0.25}}}};
    ordered_json transcript = {{"captureId", "c1"}, {"status", "Live"}, {"names", ordered_json::array()},
                               {"lines", {{{"id", "l1"}, {"speaker", "them"}, {"text", "Shall we start?"}, {"name", "Ann"}},
                                          {{"id", "l2"}, {"speaker", "me"}, {"text", "Yes."}, {"name", nullptr}}}}};
    ASSERT_TRUE(app->pump_until([&] {
        (void)app->handle().emit_to("main", "desktop-capture", status);
        (void)app->handle().emit_to("main", "desktop-transcript", transcript);
        auto shown = app->read("main", "document.getElementById('status').textContent");
        return shown && shown->find("Zoom call") != std::string::npos &&
               app->read("main", "document.getElementById('lines').children.length").value_or("") == "2";
    }));
    EXPECT_EQ(*app->read("main", "document.getElementById('status').textContent"), R"x("Recording: Zoom call (65 s)")x");
    EXPECT_EQ(*app->read("main", "document.getElementById('level-system').style.width"), R"("50%")");
    EXPECT_EQ(*app->read("main", "document.getElementById('level-microphone').style.width"), R"("25%")");
    EXPECT_EQ(*app->read("main", "document.getElementById('lines').textContent"), R"("AnnShall we start?meYes.")");
    app->screenshot("main", "stand-in-page-recording");
    ASSERT_TRUE(app->handle().emit_to("main", "desktop-capture", nullptr));
    ASSERT_TRUE(app->wait_for("main", "document.getElementById('status').textContent === 'Not recording.'"));
    // A command the dispatcher does not know is answered by the shell, and the page shows the answer.
    ASSERT_TRUE(app->read("main", "document.querySelector('button[data-cmd=desktop_recording]').click()"));
    ASSERT_TRUE(app->wait_for("main", "document.getElementById('answer').textContent.length > 0"));
    EXPECT_EQ(*app->read("main", "document.getElementById('answer').textContent"),
              R"("desktop_recording was refused: Command desktop_recording not allowed by ACL")");
}

// Only the main frame's navigations are the window's to route: a frame loads what its page asks for, though
// the hook would route that address away. A page's script alone opens no window; the user's click does.
TEST_F(GtkShell, TheMainFramesNavigationsAndTheUsersNewWindowsAskTheHooks) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    std::vector<std::string> navigations, new_windows;
    auto options = window("main", EmbeddedPage{"frames.html"});
    options.on_navigation = [&](const std::string& url) {
        navigations.push_back(url);
        return url.starts_with("tandrel://") && url.find("inner") == std::string::npos;
    };
    options.on_new_window = [&](const std::string& url, const std::string&) {
        new_windows.push_back(url);
        return NewWindowResponse::Deny;
    };
    auto created = app->handle().create_window(options);
    ASSERT_TRUE(created);
    ASSERT_TRUE(app->wait_loaded("main", "tandrel://localhost/frames.html"));
    ASSERT_TRUE(app->wait_for("main", "window.__inner === true"));
    EXPECT_EQ(*app->read("main", "document.getElementById('inner').contentDocument.body.textContent"), R"("inner page")");
    EXPECT_EQ(navigations, std::vector<std::string>{"tandrel://localhost/frames.html"});
    app->pump_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(new_windows.empty()) << new_windows.front();

    // The frame navigates on its own; the main frame's navigations away are routed, and refused here.
    ASSERT_TRUE(app->read("main", "document.getElementById('inner').src = 'tandrel://localhost/inner.html?again'; true"));
    ASSERT_TRUE(app->wait_for("main", "document.getElementById('inner').contentWindow.location.search === '?again'"));
    ASSERT_TRUE(app->read("main", "document.getElementById('away').click()"));
    ASSERT_TRUE(app->pump_until([&] { return navigations.size() >= 2; }));
    EXPECT_EQ(navigations.back(), "https://example.invalid/elsewhere");
    ASSERT_TRUE(app->read("main", "location.href = 'tandrel://localhost/inner.html'; true"));
    ASSERT_TRUE(app->pump_until([&] { return navigations.size() >= 3; }));
    EXPECT_EQ(navigations.back(), "tandrel://localhost/inner.html");
    // As the user clicks, the link and the window opening are asked about.
    ASSERT_TRUE(app->read("main", "document.getElementById('target').click()"));
    ASSERT_TRUE(app->read("main", "window.open('https://example.invalid/opened', 'x', 'width=300')"));
    ASSERT_TRUE(app->pump_until([&] { return new_windows.size() >= 2; }));
    EXPECT_EQ(new_windows, (std::vector<std::string>{"https://example.invalid/tab", "https://example.invalid/opened"}));
    app->pump_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ((*created)->url().value_or(""), "tandrel://localhost/frames.html");
    EXPECT_EQ(app->handle().windows().size(), 1u);
    app->screenshot("main", "navigation-frames-and-windows");
}

// Every answer of a main-frame load asks the navigation hook about the address that answered, a redirect
// included: a refusal anywhere along the chain ends the load before its next address is asked for, and the
// window keeps the page it had. A sub-frame loads through the same addresses as its page asks.
TEST_F(GtkShell, EveryAnswerOfAMainFrameLoadAsksTheHookRedirectsIncluded) {
    OtherOrigin server;
    server.page("/start", R"(<!doctype html><title>start</title>
      <a id="link" href="/idp" style="display:block;width:200px;height:60px;background:#cde">sign in</a>)");
    server.page("/landing", "<!doctype html><title>landing</title><p>landing</p>");
    server.page("/idp/final", "<!doctype html><title>identity</title><p>identity provider</p>");
    server.page("/framed", "<!doctype html><title>framed</title><p>framed</p>");
    server.redirect("/idp", "/landing");
    server.redirect("/hop", "/idp/final");
    server.redirect("/one", "/two");
    server.redirect("/two", "/idp/deep");
    server.redirect("/idp/deep", "/landing");
    server.redirect("/through", "/landing");
    server.redirect("/idp/frame", "/framed");
    const auto path_of = [&](const std::string& url) { return url.substr(server.url("").size()); };

    std::vector<std::string> asked;
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    auto options = window("main", RemotePage{server.url("/start")});
    options.on_navigation = [&](const std::string& url) {
        asked.push_back(path_of(url));
        return !path_of(url).starts_with("/idp");
    };
    auto created = app->handle().create_window(options);
    ASSERT_TRUE(created);
    ASSERT_TRUE(app->wait_loaded("main", server.url("/start")));

    struct Case {
        const char* name;
        std::string action;  // run in the page, or "click" for the user's click on the link
        std::vector<std::string> asked;
        std::string shows;
        std::vector<std::string> server_saw;
    };
    const std::vector<Case> cases = {
        {"refused-then-allowed", "location.href = '/idp'", {"/idp"}, "/start", {"/idp"}},
        {"allowed-then-refused", "location.href = '/hop'", {"/hop", "/idp/final"}, "/start", {"/hop", "/idp/final"}},
        {"allowed-allowed-refused", "location.href = '/one'", {"/one", "/two", "/idp/deep"}, "/start",
         {"/one", "/two", "/idp/deep"}},
        {"click-refused-first", "click", {"/idp"}, "/start", {"/idp"}},
        {"allowed-allowed", "location.href = '/through'", {"/through", "/landing"}, "/landing", {"/through", "/landing"}},
        {"frame-through-refused",
         R"((function () { var f = document.createElement("iframe");
              f.onload = function () { window.__framed = f.contentDocument.title; };
              f.src = "/idp/frame"; document.body.appendChild(f); })())",
         {}, "/start", {"/idp/frame", "/framed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new document each time, as the program loads it.
        ASSERT_TRUE(app->read("main", "window.__old = true; true"));
        ASSERT_TRUE((*created)->navigate(server.url("/start")));
        ASSERT_TRUE(app->wait_for("main", "window.__old === undefined"));
        ASSERT_TRUE(app->wait_loaded("main", server.url("/start")));
        asked.clear();
        server.take_seen();
        // Marks this document: the same one is there after a refusal.
        ASSERT_TRUE(app->read("main", "window.__mark = 'kept'; window.__framed = null; true"));
        if (c.action == "click") {
            ASSERT_TRUE(app->click("main", "#link"));
        } else {
            ASSERT_TRUE(app->read("main", c.action + "; true"));
        }
        if (c.shows == "/start") {
            // A row that goes wrong does not hide the others.
            EXPECT_TRUE(app->pump_until([&] { return asked == c.asked; }, std::chrono::seconds(10)))
                << ::testing::PrintToString(asked);
            if (c.asked.empty()) {
                EXPECT_TRUE(app->wait_for("main", "window.__framed === 'framed'", std::chrono::seconds(10)));
            }
            // Long enough for a load that went on to commit.
            app->pump_until([] { return false; }, std::chrono::seconds(1));
            EXPECT_EQ(*app->read("main", "window.__mark"), R"("kept")");
        } else {
            EXPECT_TRUE(app->wait_loaded("main", server.url(c.shows)));
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(*app->read("main", "location.href"), json(server.url(c.shows)).dump());
        EXPECT_EQ((*created)->url().value_or(""), server.url(c.shows));
        EXPECT_EQ(server.take_seen(), c.server_saw);
        app->screenshot("main", std::string("navigation-redirect-") + c.name);
    }
}

TEST_F(GtkShell, TrayMenuIsRebuiltAndItsClicksArriveOnTheMainThread) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->handle().create_window(window("main", EmbeddedPage{"index.html"})));
    std::vector<std::string> clicks;
    bool on_main = true;
    TrayOptions options;
    options.id = "main";
    options.tooltip = "Tandrel";
    options.icon = Image{2, 2, std::vector<std::uint8_t>(16, 200)};
    options.menu.items = {MenuItem::label("Tandrel 0.4.1"), MenuItem::separator(), MenuItem::item("open", "Open Tandrel"),
                          MenuItem::item("quit", "Quit")};
    options.on_menu_event = [&](const AppHandle& handle, const std::string& id) {
        on_main = on_main && handle.is_main_thread();
        clicks.push_back(id);
    };
    auto tray = app->handle().create_tray(options);
    ASSERT_TRUE(tray);
    auto shown = app->backend().indicator_tray("main");
    ASSERT_TRUE(shown);
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& item : shown->shown_items()) {
            out.push_back(item.separator ? "---" : item.label + (item.enabled ? "" : " (disabled)"));
        }
        return out;
    };
    EXPECT_EQ(labels(), (std::vector<std::string>{"Tandrel 0.4.1 (disabled)", "---", "Open Tandrel", "Quit"}));

    // Rebuilt from another thread, which waits until the main thread has applied it.
    std::atomic<bool> rebuilt{false};
    std::thread builder([&] {
        Menu menu;
        menu.items = {MenuItem::item("record", "Record Zoom call"), MenuItem::item("quit", "Quit Tandrel")};
        EXPECT_TRUE((*tray)->set_menu(menu));
        rebuilt = true;
    });
    ASSERT_TRUE(app->pump_until([&] { return rebuilt.load(); }));
    builder.join();
    EXPECT_EQ(labels(), (std::vector<std::string>{"Record Zoom call", "Quit Tandrel"}));

    EXPECT_TRUE(shown->activate("record"));
    EXPECT_FALSE(shown->activate("open"));   // gone with the old menu
    EXPECT_EQ(clicks, std::vector<std::string>{"record"});
    EXPECT_TRUE(on_main);

    // The indicator keeps running on its own (it looks for a tray host, then falls back) meanwhile.
    app->pump_until([] { return false; }, std::chrono::seconds(getenv("TRAY_WAIT") ? 8 : 1));
    gtk_menu_popup_at_pointer(GTK_MENU(shown->menu_widget()), nullptr);
    app->pump_until([] { return false; }, std::chrono::seconds(1));
    app->screen("tray-menu");
    gtk_menu_popdown(GTK_MENU(shown->menu_widget()));
}

TEST_F(GtkShell, MessageDialogsAreAnsweredOffTheMainThread) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    struct Answer {
        std::atomic<bool> done{false};
        std::atomic<bool> confirmed{false};
        std::atomic<bool> on_main{true};
    };
    struct Case {
        const char* name;
        MessageDialog dialog;
        bool click_confirm;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"two-buttons-confirm", {"Tandrel", "Stop recording and quit?", DialogKind::Warning, "Stop and quit", "Cancel"}, true, true},
        {"two-buttons-cancel", {"Tandrel", "Stop recording and quit?", DialogKind::Warning, "Stop and quit", "Cancel"}, false, false},
        {"one-button", {"Tandrel", "Could not check for updates. Try again later.", DialogKind::Error, std::nullopt, std::nullopt}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = std::make_shared<Answer>();
        auto handle = app->handle();
        ASSERT_TRUE(handle.show_message(c.dialog, [answer, handle](bool confirmed) {
            answer->on_main = handle.is_main_thread();
            answer->confirmed = confirmed;
            answer->done = true;
        }));
        auto open = app->backend().open_dialogs();
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].dialog.message, c.dialog.message);
        app->pump_until([] { return false; }, std::chrono::seconds(1));
        app->screen(std::string("dialog-") + c.name);
        ASSERT_TRUE(app->backend().click_dialog_button(open[0].id, c.click_confirm));
        ASSERT_TRUE(app->pump_until([&] { return answer->done.load(); }));
        EXPECT_EQ(answer->confirmed.load(), c.expected);
        EXPECT_FALSE(answer->on_main.load());
        EXPECT_TRUE(app->backend().open_dialogs().empty());
    }
}

TEST_F(GtkShell, StoppingTheServicesWaitsForADialogAnswerThatIsRunning) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    std::promise<void> entered;
    std::promise<void> go_on;
    auto released = go_on.get_future().share();
    std::atomic<bool> answered{false};
    ASSERT_TRUE(app->handle().show_message(MessageDialog{"Tandrel", "Quit?", DialogKind::Info, "Quit", "Cancel"},
                                           [&, released](bool) {
                                               entered.set_value();
                                               released.wait();
                                               answered = true;
                                           }));
    auto open = app->backend().open_dialogs();
    ASSERT_EQ(open.size(), 1u);
    ASSERT_TRUE(app->backend().click_dialog_button(open[0].id, true));
    auto running = entered.get_future();
    ASSERT_TRUE(app->pump_until([&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        app->backend().stop_services();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load()) << "the services stopped while an answer was still running";
    go_on.set_value();
    stopper.join();
    EXPECT_TRUE(answered.load());
}

TEST_F(GtkShell, FloatingPanelsKeepAboveWithoutFocusOnEveryWorkspace) {
    auto app = GtkApp::start(context(), parts());
    ASSERT_TRUE(app);
    auto options = window("nub", EmbeddedPage{"index.html"});
    options.inner_size = LogicalSize{180, 48};
    options.decorations = false;
    options.focusable = false;
    auto created = app->handle().create_window(options);
    ASSERT_TRUE(created);
    auto before = app->window("nub")->panel_flags();
    EXPECT_FALSE(before.keep_above);
    ASSERT_TRUE((*created)->make_floating_panel());
    auto flags = app->window("nub")->panel_flags();
    EXPECT_TRUE(flags.keep_above);
    EXPECT_FALSE(flags.accept_focus);
    EXPECT_FALSE(flags.focus_on_map);
    EXPECT_TRUE(flags.skip_taskbar);
    EXPECT_TRUE(flags.skip_pager);
    EXPECT_TRUE(flags.sticky);
    EXPECT_TRUE((*created)->is_always_on_top().value_or(false));

    // Positions are physical pixels of the monitor under them.
    auto monitor = app->handle().primary_monitor();
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->size, (PhysicalSize{1280, 800}));
    ASSERT_TRUE((*created)->set_outer_position(PhysicalPosition{900, 600}));
    ASSERT_TRUE(app->pump_until([&] { return (*created)->outer_position().value_or(PhysicalPosition{}) == PhysicalPosition{900, 600}; }));
    app->screen("floating-panel");
}

}  // namespace
}  // namespace tandrel::shell
