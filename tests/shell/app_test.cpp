/*
 * Runs the application shell on a headless backend and checks how it deals with pages, native code
 * and the system: permission-checked calls, events, windows, tray, dialogs, addresses to open,
 * exit and shutdown. The fixture starts a shell with a visible main window on a remote page and a
 * hidden prompt window on an embedded one. Tests act through the application handle or feed
 * requests in at the backend, then pump the loop so that queued work runs before they look at the
 * outcome. Tests of setup, schemes, record limits and shutdown start a shell of their own, and the
 * event bus is also tested alone.
 */
#include "shell/core_commands.hpp"
#include "diagnostics/capture.hpp"
#include "shell/headless_fixture.hpp"

#include <gtest/gtest.h>

#include "runtime/time.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

namespace tandrel::shell {
namespace {

using nlohmann::json;
using testing::HeadlessApp;
using testing::HeadlessParts;
using testing::start_headless;

WindowOptions window(std::string label, PageSource page, bool visible = true) {
    WindowOptions options;
    options.label = std::move(label);
    options.page = std::move(page);
    options.visible = visible;
    return options;
}

UriRequest request(std::string path) {
    UriRequest out;
    out.path = std::move(path);
    return out;
}

const char* const kWeb = "https://app.tandrel.cloud/*";

Context test_context() {
    Context context;
    context.package = {"Tandrel", "0.4.1", "com.tandrel.desktop", "tandrel-desktop"};
    // The main window shows a remote page, so commands granted to local contexts alone, such as
    // "later" and "dropped", can be called from it only with a local origin put in its place.
    // "granted_but_unknown" has a grant but no branch in the dispatcher below.
    auto acl = Acl::build({
        {"echo", {{{true, {}}, {"main"}}, {{false, kWeb}, {"main"}}}},
        {"granted_but_unknown", {{{true, {}}, {"main"}}}},
        {"later", {{{true, {}}, {"main"}}}},
        {"dropped", {{{true, {}}, {"main"}}}},
        {"prompt_only", {{{true, {}}, {"prompt"}}}},
        {std::string(kEventListen), {{{true, {}}, {"main", "prompt"}}, {{false, kWeb}, {"main"}}}},
        {"core:event|emit", {{{true, {}}, {"main"}}}},
        {"core:window|is_visible", {{{true, {}}, {"main", "prompt"}}}},
        {"core:menu|new", {{{true, {}}, {"main"}}}},
    });
    // EXPECT and not ASSERT, because ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(acl.has_value());
    context.acl = std::move(*acl);
    context.assets = AssetTable({testing::embed("/index.html", "<title>Tandrel</title>"),
                                 testing::embed("/prompt.html", "<p>prompt</p>")});
    return context;
}

// The program's dispatcher in small: "echo" answers at once, "later" from another thread, "dropped" never.
bool test_dispatcher(const AppHandle&, PageCall& call) {
    // True means the command was taken, whether or not it has been answered; false makes the page
    // hear that it was not found.
    if (call.command == "echo" || call.command == "prompt_only") {
        call.resolver.resolve(call.args);
        return true;
    }
    if (call.command == "later") {
        // The call moves into the thread with its resolver, so the answer comes from a thread that
        // did not receive the call. The join means it has been given before the dispatcher
        // returns.
        std::thread([call = std::move(call)] { call.resolver.resolve("late"); }).join();
        return true;
    }
    // The call is taken but its resolver goes unused; the page is then told that the command was
    // not answered.
    if (call.command == "dropped") return true;
    return false;
}

class ShellApp : public ::testing::Test {
protected:
    void SetUp() override {
        HeadlessParts parts;
        parts.invoke = test_dispatcher;
        // The hook records events in the order they arrive. It reads hold_exit at the moment of an
        // exit request, so a test can hold one request back and let the next one through.
        parts.hook = [this](const AppHandle&, const RunEvent& event) {
            run_events.push_back(event.kind());
            if (event.kind() == RunEventKind::ExitRequested) {
                exit_codes.push_back(event.code());
                if (hold_exit) event.prevent_exit();
            }
        };
        // An error from either window is passed on as the setup's own failure. The prompt window
        // is created hidden, which the visibility command later reports.
        parts.setup = [](const AppHandle& app) -> Result<void> {
            auto created = app.create_window(window("main", RemotePage{"https://app.tandrel.cloud/app"}));
            if (!created) return created.error();
            auto panel = app.create_window(window("prompt", EmbeddedPage{"prompt.html"}, false));
            if (!panel) return panel.error();
            return ok();
        };
        shell = start_headless(test_context(), std::move(parts));
    }

    HeadlessApp shell;
    std::vector<RunEventKind> run_events;
    std::vector<std::optional<int>> exit_codes;
    bool hold_exit = false;
};

// States are looked up by their type, so three separate types let one test register three objects
// without a clash.
struct Settings {
    int volume = 3;
};
struct Counters {
    int seen = 0;
};
struct Names {
    std::string first = "a";
};

TEST_F(ShellApp, ManageRegistersTheObjectWhetherThePointerIsNamedConstOrATemporary) {
    const AppHandle app = shell.handle();
    auto named = std::make_shared<Settings>();
    const auto named_const = std::make_shared<Counters>();
    EXPECT_TRUE(app.manage(named));
    EXPECT_TRUE(app.manage(named_const));
    EXPECT_TRUE(app.manage(Names{"b"}));
    // The lookup must give back the very object that was registered, not a copy of it.
    EXPECT_EQ(app.try_state<Settings>(), named);
    EXPECT_EQ(app.try_state<Counters>(), named_const);
    EXPECT_EQ(app.state<Names>().first, "b");
    // A pointer, above all a const one, could be taken for a plain value and stored under the
    // pointer's own type. These two empty lookups show that the object behind it was registered
    // instead.
    EXPECT_EQ(app.try_state<std::shared_ptr<Settings>>(), nullptr);
    EXPECT_EQ(app.try_state<std::shared_ptr<Counters>>(), nullptr);
    EXPECT_FALSE(app.manage(std::make_shared<Settings>())) << "the first registration of a type wins";
}

struct CallCase {
    const char* window;
    const char* command;
    std::optional<std::string> origin;   // replaces the window's own page
    PageAnswer expected;
};

TEST_F(ShellApp, PageCallsAreCheckedBeforeTheyReachTheDispatcher) {
    const json args = {{"x", 1}};
    // The table is asked first: "never_listed" is refused there and does not get as far as "not
    // found". That answer needs a grant with no handler behind it, as "granted_but_unknown" and
    // "core:menu|new" have.
    const std::vector<CallCase> cases = {
        {"main", "echo", std::nullopt, {true, args, {}}},
        {"main", "echo", "https://evil.example/app", {false, nullptr, "Command echo not allowed by ACL"}},
        {"prompt", "echo", std::nullopt, {false, nullptr, "Command echo not allowed by ACL"}},
        {"prompt", "prompt_only", std::nullopt, {true, args, {}}},
        {"main", "prompt_only", std::nullopt, {false, nullptr, "Command prompt_only not allowed by ACL"}},
        {"main", "never_listed", std::nullopt, {false, nullptr, "Command never_listed not allowed by ACL"}},
        {"main", "granted_but_unknown", "tandrel://localhost/index.html",
         {false, nullptr, "Command granted_but_unknown not found"}},
        {"main", "later", "tandrel://localhost/index.html", {true, "late", {}}},
        {"main", "dropped", "tandrel://localhost/index.html", {false, nullptr, "Command dropped was not answered"}},
        {"main", "core:menu|new", "tandrel://localhost/index.html", {false, nullptr, "Command core:menu|new not found"}},
    };
    for (const auto& c : cases) {
        std::optional<PageOrigin> origin;
        // The local flag is derived from the scheme of the replacement address. With no
        // replacement, the origin stays empty and the window's own page counts.
        if (c.origin) origin = PageOrigin{c.origin->starts_with("tandrel:"), *c.origin};
        EXPECT_EQ(shell.call(c.window, c.command, args, origin), c.expected) << c.window << " " << c.command;
    }
}

TEST_F(ShellApp, ResolverAnswersOnceWhicheverThreadComesFirst) {
    std::vector<PageAnswer> answers;
    // The vector has no lock, which holds only because a single one of the four calls gets through
    // to this function.
    Resolver resolver("x", [&](PageAnswer answer) { answers.push_back(std::move(answer)); });
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // Odd threads resolve and even ones reject. Both calls return whether they were the
            // accepted answer, so the counter must end at one whichever kind wins.
            if (i % 2 ? resolver.resolve(i) : resolver.reject("no")) ++accepted;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(ShellApp, ArgumentErrorsNameTheKeyAndTheCommand) {
    // The call is built by hand with an empty answer function, since reading arguments does not
    // answer anything. It carries "kind" but no "appId".
    PageCall call{"prompt_record", json{{"kind", "video"}}, "prompt", {}, Resolver("prompt_record", {})};
    auto missing = required_arg(call, "appId");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "invalid args `appId` for command `prompt_record`: command prompt_record missing required key appId");
    EXPECT_EQ(*required_arg(call, "kind"), "video");
}

TEST_F(ShellApp, EventsReachPagesAndNativeListeners) {
    auto app = shell.handle();
    std::vector<json> heard;
    auto id = app.listen("record-requested", [&](const Event& event) { heard.push_back(event.payload); });
    ASSERT_TRUE(app.emit("record-requested", json{{"appId", "us.zoom.xos"}}).has_value());
    // The first event went to both pages and to the native listener, this one goes to a single
    // page. The prompt window therefore ends with two events and the main window with one.
    ASSERT_TRUE(app.emit_to("prompt", "prompt-view", json{{"kind", "message"}}).has_value());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (json{{"appId", "us.zoom.xos"}}));

    auto prompt_events = shell.backend->headless_window("prompt")->events();
    ASSERT_EQ(prompt_events.size(), 2u);
    EXPECT_EQ(prompt_events[1].event, "prompt-view");
    auto main_events = shell.backend->headless_window("main")->events();
    ASSERT_EQ(main_events.size(), 1u);
    EXPECT_EQ(main_events[0].event, "record-requested");

    app.unlisten(id);
    // The event is sent again after unlisten, and the count of heard events must stay at one.
    ASSERT_TRUE(app.emit("record-requested", nullptr).has_value());
    EXPECT_EQ(heard.size(), 1u);
    // A name with a space in it is refused with an error.
    EXPECT_FALSE(app.emit("bad name", nullptr).has_value());
}

TEST_F(ShellApp, PagesCanListenAndEmitOnlyWhereGranted) {
    EXPECT_TRUE(shell.call("main", std::string(kEventListen), {{"event", "desktop-capture"}}).ok);
    // The main window's remote page may listen but not emit. The same window gets through below
    // once the call carries a local origin, so the page decides and not the window label alone.
    auto from_web = shell.call("main", "core:event|emit", {{"event", "record-requested"}});
    EXPECT_EQ(from_web.error, "Command core:event|emit not allowed by ACL");
    std::vector<std::string> heard;
    shell.handle().listen("keep-recording-requested", [&](const Event& e) { heard.push_back(e.name); });
    auto local = shell.call("main", "core:event|emit", {{"event", "keep-recording-requested"}},
                            PageOrigin{true, "tandrel://localhost/index.html"});
    EXPECT_TRUE(local.ok) << local.error;
    EXPECT_EQ(heard, std::vector<std::string>{"keep-recording-requested"});
    // False is the command's answer here, not a refusal: the prompt window exists but was created
    // hidden.
    EXPECT_EQ(shell.call("prompt", "core:window|is_visible").value, false);
}

TEST_F(ShellApp, ExitRequestsGoThroughTheHookAndCanBeHeldBack) {
    hold_exit = true;
    // A quit from the system carries no exit code, so the hook records an empty one. The request
    // waits in the loop until pump runs it, and the hook then keeps the loop alive.
    shell.backend->request_quit();
    shell.pump();
    EXPECT_FALSE(shell.app->exit_code().has_value());
    hold_exit = false;
    // An exit from code passes the same hook, this time with its code. Both requests are therefore
    // on record, the empty one first.
    shell.handle().exit(3);
    shell.pump();
    EXPECT_EQ(exit_codes, (std::vector<std::optional<int>>{std::nullopt, 3}));
    EXPECT_EQ(shell.app->exit_code(), 3);
    EXPECT_EQ(run_events.back(), RunEventKind::Exit);
    // Once the loop has ended, further work for it is refused with an error instead of being
    // queued for nobody.
    EXPECT_FALSE(shell.handle().run_on_main_thread([] {}).has_value());
}

TEST_F(ShellApp, RestartEndsTheLoopAndStartsAgainWithTheSameCommandLine) {
    shell.handle().restart();
    shell.pump();
    // A restart ends the loop with code 0, and the backend notes the command line to start again
    // with, here the program name alone.
    EXPECT_EQ(shell.app->exit_code(), 0);
    EXPECT_EQ(shell.backend->restarted_with(), std::vector<std::string>{"tandrel"});
    // The hook never sees a restart as an exit it could hold back.
    EXPECT_TRUE(exit_codes.empty());
}

TEST_F(ShellApp, ReopenReachesTheHook) {
    // The request is queued, and the hook sees it once the loop is pumped.
    shell.backend->request_reopen();
    shell.pump();
    EXPECT_EQ(run_events.back(), RunEventKind::Reopen);
}

TEST_F(ShellApp, WorkForTheMainThreadRunsInlineThereAndWaitsElsewhere) {
    auto app = shell.handle();
    // The test thread is the main thread, so the work must run on the spot. Queueing it and
    // waiting would hang, since no one else pumps the loop.
    auto here = app.run_on_main_thread_and_wait([&] { return app.is_main_thread(); });
    ASSERT_TRUE(here.has_value());
    EXPECT_TRUE(*here);

    // The optional tells whether the worker has stored anything; the result inside it tells
    // whether the work ran.
    std::optional<Result<bool>> there;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        there = app.run_on_main_thread_and_wait([&] { return app.is_main_thread(); });
        done = true;
    });
    // The worker is blocked until the main thread runs its work, so the loop has to be pumped
    // before the join. The other order would leave the two threads waiting for each other.
    EXPECT_TRUE(shell.backend->pump_until([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(there->has_value());
    EXPECT_TRUE(**there);
}

TEST_F(ShellApp, ClosingCanBePreventedAndOtherwiseDestroysTheWindow) {
    auto main = shell.handle().window("main");
    bool prevent = true;
    std::vector<WindowEventKind> seen;
    // While prevent is set, the handler refuses the close and hides the window, so it stays
    // registered but is neither visible nor focused. With prevent cleared, the same request goes
    // on to destroy it, and Destroyed is the last event seen.
    main->on_window_event([&](const WindowEvent& event) {
        seen.push_back(event.kind());
        if (event.kind() == WindowEventKind::CloseRequested && prevent) {
            event.prevent_close();
            (void)main->hide();
        }
    });
    shell.backend->fire_window_event("main", WindowEvent::close_requested());
    shell.pump();
    ASSERT_NE(shell.handle().window("main"), nullptr);
    EXPECT_FALSE(*main->is_visible());
    EXPECT_FALSE(*main->is_focused());
    prevent = false;
    shell.backend->fire_window_event("main", WindowEvent::close_requested());
    shell.pump();
    EXPECT_EQ(shell.handle().window("main"), nullptr);
    EXPECT_EQ(seen.back(), WindowEventKind::Destroyed);
}

TEST_F(ShellApp, FocusMovesBetweenWindowsAndIsReported) {
    auto app = shell.handle();
    auto main = app.window("main");
    auto other = app.create_window(window("other", EmbeddedPage{"index.html"}));
    ASSERT_TRUE(other.has_value());
    std::vector<bool> main_focus;
    // The new visible window takes the focus when it is created, before this handler exists. The
    // handler still hears of the loss because focus events are delivered by the pump below.
    // Setting the focus back then adds the true.
    main->on_window_event([&](const WindowEvent& e) {
        if (e.kind() == WindowEventKind::Focused) main_focus.push_back(e.is_focused());
    });
    shell.pump();
    EXPECT_FALSE(*main->is_focused());
    EXPECT_TRUE(*(*other)->is_focused());
    ASSERT_TRUE(main->set_focus().has_value());
    shell.pump();
    EXPECT_TRUE(*main->is_focused());
    EXPECT_FALSE(*(*other)->is_focused());
    EXPECT_EQ(main_focus, (std::vector<bool>{false, true}));
}

TEST_F(ShellApp, WindowsNeedAUniqueLabelAndAnExistingEmbeddedPage) {
    auto app = shell.handle();
    // The page exists, so the label is the cause of this refusal. In the next case the label is
    // free and the page is missing.
    EXPECT_EQ(app.create_window(window("main", EmbeddedPage{"index.html"})).error().message, "a window labelled main exists already");
    EXPECT_EQ(app.create_window(window("x", EmbeddedPage{"missing.html"})).error().message,
              "no embedded page missing.html");
    // A label with a space is refused though its page exists.
    EXPECT_FALSE(app.create_window(window("bad label", EmbeddedPage{"index.html"})).has_value());
}

TEST_F(ShellApp, TrayMenuClicksReachTheHandlerOnlyForEnabledItems) {
    std::vector<std::string> clicked;
    TrayOptions options;
    options.id = "main";
    options.tooltip = "Tandrel";
    // One entry can be clicked. The label is text without an action, and the separator answers to
    // no click, not even one with an empty id.
    options.menu = Menu{{MenuItem::item("open", "Open Tandrel"), MenuItem::label("Tandrel v0.4.1"), MenuItem::separator()}};
    options.on_menu_event = [&](const AppHandle& app, const std::string& id) {
        EXPECT_TRUE(app.is_main_thread());
        clicked.push_back(id);
    };
    auto tray = shell.handle().create_tray(std::move(options));
    ASSERT_TRUE(tray.has_value());
    EXPECT_TRUE(shell.backend->click_menu_item("main", "open"));
    EXPECT_FALSE(shell.backend->click_menu_item("main", ""));
    // The new menu replaces the old one whole, so "open" is no longer known and a click on it is
    // refused.
    ASSERT_TRUE((*tray)->set_menu(Menu{{MenuItem::item("quit", "Quit")}}).has_value());
    EXPECT_FALSE(shell.backend->click_menu_item("main", "open"));
    EXPECT_TRUE(shell.backend->click_menu_item("main", "quit"));
    // The handler runs on the main thread, so the loop is pumped before the list is read.
    shell.pump();
    EXPECT_EQ(clicked, (std::vector<std::string>{"open", "quit"}));
    // A second tray with an id in use is refused. The lambda, called at once, builds its options
    // inside the expression.
    EXPECT_FALSE(shell.handle().create_tray([] {
        TrayOptions again;
        again.id = "main";
        return again;
    }()).has_value());
}

TEST_F(ShellApp, DialogAnswersArriveOnceAndNotOnTheMainThread) {
    auto app = shell.handle();
    // The answer arrives on another thread. The promise hands its values over, and get() below
    // waits for them.
    std::promise<std::pair<bool, bool>> answered;
    MessageDialog dialog{"Tandrel", "Stop recording and quit?", DialogKind::Warning, "Stop and quit", "Cancel"};
    ASSERT_TRUE(app.show_message(dialog, [&, app](bool confirmed) {
                      answered.set_value({confirmed, app.is_main_thread()});
                  }).has_value());
    auto shown = shell.backend->dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].dialog.ok_label, "Stop and quit");
    EXPECT_TRUE(shell.backend->answer_dialog(0, true));
    // The dialog has been answered, so a second answer is turned away and the callback does not
    // run again, which would throw on the promise already set.
    EXPECT_FALSE(shell.backend->answer_dialog(0, false));
    auto [confirmed, on_main] = answered.get_future().get();
    EXPECT_TRUE(confirmed);
    EXPECT_FALSE(on_main);
}

TEST_F(ShellApp, OpenerPassesOnlyCheckedAddressesAndAbsolutePaths) {
    auto app = shell.handle();
    struct Case {
        const char* url;
        bool opened;
    };
    // What opens is an https address with a host, or a system settings address. Refused are text
    // that reads as an option, the file and javascript schemes, an address with a line break in
    // it, and one with an empty host.
    for (Case c : {Case{"https://app.tandrel.cloud/signin?addon=true", true},
                   Case{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", true},
                   Case{"--help", false}, Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                   Case{"https://a.example/\nrm -rf /", false}, Case{"https:///nohost", false}}) {
        EXPECT_EQ(app.open_url(c.url).has_value(), c.opened) << c.url;
    }
    // A relative path is made absolute first. It then starts with a slash, so the program that
    // opens it cannot take "-rf" for an option.
    ASSERT_TRUE(app.open_path("-rf").has_value());
    auto opened = shell.backend->opened();
    // Two addresses and one path: the refused addresses leave no record.
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[2].kind, headless::Opened::Kind::Path);
    EXPECT_TRUE(opened[2].target.starts_with("/"));
}

TEST_F(ShellApp, EmbeddedPagesAreServedDecompressed) {
    // The body must equal the text that test_context gave to embed(). A path with no asset gets
    // 404.
    auto page = shell.backend->fetch(std::string(kAssetScheme), request("/index.html")).get();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<title>Tandrel</title>");
    EXPECT_EQ(page.headers, (Headers{{"Content-Type", "text/html"}}));
    EXPECT_EQ(shell.backend->fetch(std::string(kAssetScheme), request("/nope.js")).get().status, 404);
}

TEST(ShellSetup, AFailingSetupEndsTheLoopBeforeReady) {
    std::vector<RunEventKind> events;
    HeadlessParts parts;
    parts.setup = [](const AppHandle&) -> Result<void> { return fail("could not create the tray icon main"); };
    parts.hook = [&](const AppHandle&, const RunEvent& e) { events.push_back(e.kind()); };
    // A failed setup is the expected outcome here, so the start must not insist on a running
    // shell.
    parts.expect_started = false;
    // Setup runs during the start, so the capture has to be open before it.
    diagnostics::Capture captured;
    auto shell = start_headless(test_context(), std::move(parts));
    auto printed = captured.text();
    EXPECT_EQ(printed, "Failed to setup app: could not create the tray icon main\n");
    ASSERT_FALSE(shell.started->has_value());
    EXPECT_EQ(shell.started->error().message, "could not create the tray icon main");
    EXPECT_EQ(shell.app->exit_code(), 1);
    // Exit is the only event, so the hook is not told of a ready application that never came to
    // be.
    EXPECT_EQ(events, std::vector<RunEventKind>{RunEventKind::Exit});
}

TEST(ShellSchemes, ACustomSchemeIsAnsweredLaterFromAnotherThread) {
    HeadlessParts parts;
    parts.schemes.emplace_back("tandrel-recording", [](const AppHandle&, UriRequest request, UriResponder responder) {
        // The scheme handler returns before the answer is given, so the thread owns the request
        // and holds its own copy of the responder.
        std::thread([request = std::move(request), responder] {
            responder.respond(UriResponse{206, {{"Content-Range", "bytes 0-1/10"}}, request.path, nullptr});
            EXPECT_FALSE(responder.respond(UriResponse{500, {}, {}, nullptr}));
        }).detach();
    });
    auto shell = start_headless(test_context(), std::move(parts));
    // The future becomes ready once the thread responds. The 206 and the echoed path show that the
    // first response is the one delivered, not the 500 that follows it.
    auto answer = shell.backend->fetch("tandrel-recording", request("/abc")).get();
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.body, "/abc");
    EXPECT_EQ(shell.backend->fetch("unknown", request("/")).get().status, 404);
}


// A managed state that the application's tasks keep using until the end.
struct Visits {
    // Atomic, because tasks and blocking jobs on several threads use it at once.
    std::atomic<int> count{0};
};

// The handle is a value parameter, so it lives in the coroutine's frame and goes when the runtime
// destroys the task.
runtime::Task<void> keep_visiting(AppHandle app) {
    for (;;) {
        co_await runtime::sleep(std::chrono::milliseconds(1));
        // The state is looked up anew in each pass, so a state released before the tasks have
        // stopped would show up here.
        ++app.state<Visits>().count;
        // A blocking job holding a handle of its own, as file reads and keychain calls do.
        auto look = [app] { return app.state<Visits>().count.load(); };
        auto job = app.runtime().spawn_blocking(std::move(look));
        (void)co_await std::move(job);
    }
}

TEST(ShellShutdown, AQuitStopsTheRuntimeBeforeTheStatesGoAndExitsWithZero) {
    // A weak pointer lets the test see when the state goes without keeping it alive itself.
    std::weak_ptr<Visits> visits;
    HeadlessParts parts;
    parts.default_runtime = true;
    parts.setup = [&](const AppHandle& app) -> Result<void> {
        auto made = std::make_shared<Visits>();
        visits = made;
        app.manage<Visits>(made);
        // Each task holds a handle to the application whose runtime holds the task. Only stopping
        // the runtime breaks that circle.
        for (int i = 0; i < 4; ++i) app.runtime().spawn_detached(keep_visiting(app));
        return ok();
    };
    auto shell = start_headless(test_context(), std::move(parts));
    // More than 40 visits mean the tasks and their jobs are well under way when the quit arrives.
    ASSERT_TRUE(runtime::wait_until([&] { return visits.lock()->count.load() > 40; }));

    shell.backend->request_quit();
    shell.pump();
    EXPECT_EQ(shell.app->exit_code(), 0);
    // The tasks hold the last application handles; the states go only once they have stopped.
    shell.app.reset();
    EXPECT_TRUE(visits.expired());
}

TEST(ShellShutdown, ADialogAnswerInFlightRunsBeforeTheStatesGo) {
    HeadlessParts parts;
    parts.setup = [](const AppHandle& app) -> Result<void> {
        app.manage<Visits>(std::make_shared<Visits>());
        return ok();
    };
    auto shell = start_headless(test_context(), std::move(parts));
    std::promise<void> entered;
    std::promise<void> go_on;
    // It starts at -1, so a final 0 proves that the answer ran and could still read the fresh
    // state.
    std::atomic<int> seen{-1};
    const auto app = shell.handle();  // only the answer keeps a handle once the shell ends
    // The answer stops halfway: it reports that it has begun, waits for leave, and only then reads
    // the state. The state must therefore outlive a shell that has already begun to end.
    ASSERT_TRUE(app.show_message(MessageDialog{"Tandrel", "Quit?", DialogKind::Info, "Quit", "Cancel"},
                                 [&, app](bool) {
                                     entered.set_value();
                                     go_on.get_future().wait();
                                     seen = app.state<Visits>().count.load();
                                 })
                    .has_value());
    ASSERT_TRUE(shell.backend->answer_dialog(0, true));
    entered.get_future().wait();
    // A thread of its own has to do this, because the reset below is expected to block until the
    // answer has finished. Giving leave from the test thread would come either too early or not at
    // all.
    std::thread releaser([&] {
        // Let the answer go on only once the shell has begun to end.
        while (!shell.backend->stopped()) std::this_thread::yield();
        go_on.set_value();
    });
    shell.app.reset();
    releaser.join();
    EXPECT_EQ(seen.load(), 0);
}

// A blocking job that never returns, as a write to a disk that stopped answering would not: the process
// that has begun to end is gone soon after the limit, with its exit code, where it waited for the job.
TEST(ShellShutdown, AJobThatNeverReturnsHoldsTheEndNoLongerThanTheLimit) {
    // The child exits with this code if shutdown returns to it, which tells that case apart from
    // the 0 the shell itself should end the process with.
    constexpr int RETURNED = 71;
    // The shell is expected to end its whole process here, so it runs in a child and the test
    // watches from outside.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HeadlessParts parts;
        parts.default_runtime = true;
        // Half a second is far below the 30 s the parent waits, so a limit that is not kept shows
        // clearly.
        parts.shutdown_limit = std::chrono::milliseconds(500);
        // Static, so the job can use it without a capture and it stays valid while the job is
        // stuck.
        static std::atomic<bool> blocked{false};
        parts.setup = [](const AppHandle& app) -> Result<void> {
            app.runtime().spawn_detached([](runtime::Runtime& rt) -> runtime::Task<void> {
                (void)co_await rt.spawn_blocking([] {
                    blocked = true;
                    // A signal makes pause return, hence the loop.
                    for (;;) ::pause();
                });
            }(app.runtime()));
            return ok();
        };
        auto shell = start_headless(test_context(), std::move(parts));
        while (!blocked) std::this_thread::yield();
        // The quit comes only after the job has set its flag, so shutdown meets a job that is
        // running and not one still in the queue.
        shell.backend->request_quit();
        shell.pump();
        shell.app.reset();
        ::_exit(RETURNED);
    }
    int status = 0;
    pid_t ended = 0;
    // 300 rounds of 100 ms make 30 s. WNOHANG gives 0 while the child still runs, which keeps the
    // loop going.
    for (int tenth = 0; tenth < 300 && ended == 0; ++tenth) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the process was still there 30 s after its exit began";
    }
    // The exit code has a meaning only if the process ended by exiting and not by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the process ends with its own exit code";
}

TEST(ShellEvents, UnlistenWaitsForACallRunningOnAnotherThread) {
    EventBus bus;
    std::promise<void> entered;
    std::promise<void> go_on;
    std::atomic<bool> finished{false};
    // Probes from the releaser return at once. Otherwise a probe would set the promise a second
    // time, which throws, or block as the first call does.
    const auto id = bus.listen("tick", [&](const Event& event) {
        if (event.payload != "first") return;
        entered.set_value();
        go_on.get_future().wait();
        finished = true;
    });
    std::thread emitter([&] { bus.dispatch(Event{"tick", "first"}); });
    // Unlisten must begin while the call is running, so the test waits until the listener has been
    // entered.
    entered.get_future().wait();
    // Dispatch returns how many listeners it called, so 0 shows that unlisten has taken this one
    // out. That has to be seen from another thread, since unlisten keeps the test thread waiting.
    std::thread releaser([&] {
        // The listener leaves the bus when unlisten begins; only then may the running call end.
        while (bus.dispatch(Event{"tick", "probe"}) != 0) std::this_thread::yield();
        go_on.set_value();
    });
    // The flag is set at the end of the running call, so finding it true right after this line
    // means that unlisten waited.
    bus.unlisten(id);
    EXPECT_TRUE(finished.load());
    emitter.join();
    releaser.join();
}

TEST(ShellEvents, AListenerMayUnlistenItselfAndIsNotCalledAgain) {
    EventBus bus;
    int calls = 0;
    ListenerId id = 0;
    // Here unlisten runs inside the very call it would otherwise wait for, so it must not wait, or
    // the thread would hang on itself. The id is captured by reference because it is known only
    // after listen returns.
    id = bus.listen("tick", [&](const Event&) {
        ++calls;
        bus.unlisten(id);
    });
    ListenerId once = 0;
    // The last argument makes this a listener for a single event, which the bus drops by itself.
    // Its own unlisten on top of that must do no harm.
    once = bus.listen("tick", [&](const Event&) { bus.unlisten(once); }, true);
    EXPECT_EQ(bus.dispatch(Event{"tick", nullptr}), 2u);
    EXPECT_EQ(bus.dispatch(Event{"tick", nullptr}), 0u);
    EXPECT_EQ(calls, 1);
}

TEST(ShellHeadless, RecordsKeepOnlyTheNewestOnes) {
    HeadlessParts parts;
    // With three records kept, the five rounds numbered 0 to 4 leave 2, 3 and 4 in each list.
    parts.options.records_kept = 3;
    parts.setup = [](const AppHandle& app) -> Result<void> {
        auto created = app.create_window(window("main", EmbeddedPage{"index.html"}));
        return created ? ok() : Result<void>(created.error());
    };
    auto shell = start_headless(test_context(), std::move(parts));
    auto app = shell.handle();
    auto main = shell.backend->headless_window("main");
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(app.emit("status", i).has_value());
        ASSERT_TRUE(main->eval(fmt::format("s{}", i)).has_value());
        ASSERT_TRUE(main->navigate(fmt::format("tandrel://localhost/{}.html", i)).has_value());
        ASSERT_TRUE(app.open_url(fmt::format("https://app.tandrel.cloud/{}", i)).has_value());
        ASSERT_TRUE(app.show_message(MessageDialog{"Tandrel", fmt::format("d{}", i), DialogKind::Info, "OK", {}},
                                     [](bool) {})
                        .has_value());
    }
    auto events = shell.backend->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.front().payload, 2);
    EXPECT_EQ(main->events().size(), 3u);
    // The count of all five tells a reader which of the kept three it has not seen.
    const auto record = main->event_record();
    EXPECT_EQ(record.delivered, 5u);
    ASSERT_EQ(record.kept.size(), 3u);
    EXPECT_EQ(record.kept.front().payload, 2);
    EXPECT_EQ(main->scripts(), (std::vector<std::string>{"s2", "s3", "s4"}));
    EXPECT_EQ(main->page_loads().back(), "tandrel://localhost/4.html");
    EXPECT_EQ(main->page_loads().size(), 3u);
    EXPECT_EQ(shell.backend->opened().size(), 3u);
    auto dialogs = shell.backend->dialogs();
    ASSERT_EQ(dialogs.size(), 3u);
    // Ids count from 0 and are not renumbered when old records go, so the oldest dialog kept has
    // id 2.
    EXPECT_EQ(dialogs.front().id, 2u);
    // A dialog whose record is gone can still be answered, once.
    EXPECT_TRUE(shell.backend->answer_dialog(0, true));
    EXPECT_FALSE(shell.backend->answer_dialog(0, true));
    EXPECT_TRUE(shell.backend->answer_dialog(4, false));
    EXPECT_TRUE(shell.backend->dialogs().back().answered);

    // Without a limit of its own the backend keeps a bounded number too.
    EXPECT_LT(headless::Options{}.records_kept, 1000u);
}

TEST(ShellHeadless, NavigationHandlersAreReadUnderTheWindowsLockWhileTheShellReleasesThem) {
    HeadlessParts parts;
    parts.setup = [](const AppHandle& app) -> Result<void> {
        auto options = window("main", RemotePage{"https://app.tandrel.cloud/app"});
        options.on_navigation = [](const std::string& url) { return url.starts_with("https://app.tandrel.cloud/"); };
        // The handler allows the window, so the Deny at the end comes from the release and not
        // from here.
        options.on_new_window = [](const std::string&, const std::string&) { return NewWindowResponse::Allow; };
        auto created = app.create_window(std::move(options));
        return created ? ok() : Result<void>(created.error());
    };
    auto shell = start_headless(test_context(), std::move(parts));
    // This pointer keeps the window object usable after the backend has released it, which the
    // page thread and the last checks need.
    auto main = shell.backend->headless_window("main");
    std::atomic<bool> released{false};
    std::atomic<int> followed{0};
    // The page thread keeps calling both handlers while the main thread takes them away. It counts
    // the navigations let through, so the test can tell that the calls are under way before it
    // releases.
    std::thread page([&] {
        while (!released.load()) {
            if (main->follow_page_navigation("https://app.tandrel.cloud/next")) ++followed;
            (void)main->page_opens_window("https://app.tandrel.cloud/popup", "");
        }
    });
    while (followed.load() < 20) std::this_thread::yield();
    shell.backend->release_all();
    // The flag is set after the release, so the page thread goes on calling throughout it.
    released = true;
    page.join();
    // Once released, the window is closed and holds no handler: no window opens from it.
    EXPECT_TRUE(main->closed());
    EXPECT_EQ(main->page_opens_window("https://app.tandrel.cloud/popup", ""), NewWindowResponse::Deny);
}

}  // namespace
}  // namespace tandrel::shell
