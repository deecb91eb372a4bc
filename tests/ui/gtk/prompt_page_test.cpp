// The prompt page in a real browser engine, on the private X server: each view rendered (a screenshot of
// each is kept), the count-down updating in place, the timer bar restarting only for a fresh view, the
// swipe and drag rules, a hide in the middle of a dismissal, every button's page command, and a page that
// loads after it was sent the prompt.

#include "auth/memory_token_store.hpp"
#include "config/context.hpp"
#include "gtk_fixture.hpp"
#include "platform/sim/host.hpp"
#include "testing/temp_dir.hpp"
#include "ui/prompt_commands.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/prompt_state.hpp"
#include "ui/prompt_view.hpp"
#include "ui/tray.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tandrel::ui {
namespace {

using shell::testing::GtkApp;
using shell::testing::GtkParts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A text as the page's JSON gives it back.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The page commands the page sent, as "command {args}" lines; each is answered with null.
struct Commands {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

class PromptPage : public ::testing::Test {
protected:
    void SetUp() override {
        TANDREL_NEED_DESKTOP();
        auto context = config::generated_context();
        ASSERT_TRUE(context.has_value());
        GtkParts parts;
        parts.invoke = [this](const shell::AppHandle&, shell::PageCall& call) {
            if (!call.command.starts_with("prompt_")) return false;
            // The page's question once it listens: nothing was sent to it before.
            if (call.command == "prompt_current_view") {
                call.resolver.resolve(nullptr);
                return true;
            }
            {
                std::lock_guard lock(commands.mutex);
                commands.lines.push_back(call.command + " " + call.args.dump());
            }
            call.resolver.resolve(nullptr);
            return true;
        };
        parts.setup = [](const shell::AppHandle& app) -> Result<void> {
            shell::WindowOptions options;
            options.label = "prompt";
            options.page = shell::EmbeddedPage{"prompt.html"};
            options.title = "Tandrel";
            options.inner_size = shell::LogicalSize{PROMPT_WIDTH, 156};
            options.resizable = false;
            options.decorations = false;
            options.always_on_top = true;
            options.focused = false;
            auto window = app.create_window(std::move(options));
            if (!window) return window.error();
            return ok();
        };
        auto started = GtkApp::start(std::move(*context), std::move(parts));
        ASSERT_TRUE(started.has_value());
        app.emplace(std::move(*started));
        ASSERT_TRUE(app->wait_loaded("prompt", "tandrel://localhost/prompt.html"));
        ASSERT_TRUE(page_is("document.documentElement.dataset.listening === 'true'"));
        run("window.card = function () { return document.getElementById('card'); }");
    }

    void show(const PromptView& view) {
        auto height = prompt_height(view);
        ASSERT_TRUE(app->handle().window("prompt")->set_inner_size({PROMPT_WIDTH, height}).has_value());
        ASSERT_TRUE(app->handle().emit("prompt-view", to_json(view)).has_value());
    }
    void hidden() { ASSERT_TRUE(app->handle().emit("prompt-hidden", nullptr).has_value()); }

    std::string read(const std::string& expression) {
        auto value = app->read("prompt", expression);
        EXPECT_TRUE(value.has_value()) << expression << ": " << (value ? "" : value.error().message);
        return value ? *value : std::string();
    }
    bool page_is(const std::string& expression) { return app->wait_for("prompt", expression, std::chrono::seconds(20)); }
    void run(const std::string& script) { read("(function () {" + script + "; return true; })()"); }

    // The card at rest where it entered: on screen, in place, opaque.
    bool settled() {
        return page_is("!card().hidden && card().style.transform === 'translateX(0px)' && card().style.opacity === '1'");
    }
    std::vector<std::string> wait_commands(std::size_t n) {
        EXPECT_TRUE(app->pump_until([&] { return commands.size() >= n; }, std::chrono::seconds(20)));
        return commands.take();
    }
    // What the card says: title | subtitle (or "-") | button texts joined by "/".
    std::string card_text() {
        return read("[document.getElementById('title').textContent,"
                    " document.getElementById('subtitle').hidden ? '-' : document.getElementById('subtitle').textContent,"
                    " Array.from(document.querySelectorAll('#actions button')).map(function (b) { return b.textContent; }).join('/')"
                    "].join(' | ')");
    }
    std::string timer_duration() {
        return read("document.getElementById('timer').hidden ? 'none' : document.getElementById('timer-bar').style.animationDuration");
    }
    void click(const std::string& selector) { run(fmt::format("document.querySelector({}).click()", quoted(selector))); }
    void wheel(int dx) { run(fmt::format("card().dispatchEvent(new WheelEvent('wheel', {{deltaX: {}, bubbles: true, cancelable: true}}))", dx)); }
    void drag(int from, int to) {
        run(fmt::format(
            "var c = card(), o = {{pointerId: 7, button: 0, bubbles: true}};"
            "c.dispatchEvent(new PointerEvent('pointerdown', Object.assign({{clientX: {0}}}, o)));"
            "c.dispatchEvent(new PointerEvent('pointermove', Object.assign({{clientX: {1}}}, o)));"
            "c.dispatchEvent(new PointerEvent('pointerup', Object.assign({{clientX: {1}}}, o)))",
            from, to));
    }

    std::optional<GtkApp> app;
    Commands commands;
};

struct ViewCase {
    const char* name;
    PromptView view;
    const char* text;
    const char* marked;  // the card's view name
    const char* badge;   // its tone class, or "none"
    bool closable;
};

TEST_F(PromptPage, RendersEveryView) {
    using N = Notice;
    using P = permissions::Permission;
    const std::vector<ViewCase> cases = {
        {"detected", PromptView::Detected{"Zoom", "us.zoom.xos"},
         "Meeting detected | Zoom is using your microphone | Record video/Record audio/Don't ask for Zoom", "detected", "none", true},
        {"countdown", PromptView::AutoStopCountdown{10}, "Recording stops in 10s | The call seems to be over | Keep recording",
         "autoStopCountdown", "live", false},
        {"saved", PromptView::Message{N::Saved, std::nullopt}, "Recording saved | - | ", "message", "success", true},
        {"too-short", PromptView::Message{N::TooShort, std::nullopt}, "Recording was too short to save | - | ", "message", "warning", true},
        {"upload-failed", PromptView::Message{N::UploadFailed, std::nullopt}, "Upload failed, the file is kept on this Mac | - | ", "message", "warning", true},
        {"upload-paused", PromptView::Message{N::UploadPaused, std::nullopt}, "Upload will continue when the connection is back | - | ", "message", "warning", true},
        {"audio-only", PromptView::Message{N::AudioOnly, P::Screen}, "Recording audio only | Allow Screen Recording to record video | Allow", "ask", "info", true},
        {"needs-microphone", PromptView::Message{N::NeedsMicrophone, P::Microphone}, "Allow the microphone to record | Your voice is recorded with the call | Allow", "ask", "info", true},
        {"needs-system-audio", PromptView::Message{N::NeedsSystemAudio, P::SystemAudio}, "Allow audio recording | So Tandrel can hear the call | Allow", "ask", "info", true},
        {"needs-screen", PromptView::Message{N::NeedsScreen, P::Screen}, "Allow Screen Recording | Then reopen Tandrel to record video | Allow", "ask", "info", true},
        {"no-call-window", PromptView::Message{N::NoCallWindow, std::nullopt}, "Open the call window to record it | - | ", "message", "info", true},
        {"no-picture", PromptView::Message{N::NoPicture, std::nullopt}, "Could not capture the call window | - | ", "message", "danger", true},
    };
    for (const auto& c : cases) {
        hidden();
        ASSERT_TRUE(page_is("card().hidden")) << c.name;
        show(c.view);
        ASSERT_TRUE(settled()) << c.name;
        EXPECT_EQ(card_text(), quoted(c.text)) << c.name;
        EXPECT_EQ(read("card().dataset.view"), quoted(c.marked)) << c.name;
        EXPECT_EQ(read("(function () { var b = document.getElementById('badge'); return b.hidden ? 'none' : b.className.replace('badge ', ''); })()"),
                  quoted(c.badge)) << c.name;
        EXPECT_EQ(read("!document.getElementById('close').hidden"), c.closable ? "true" : "false") << c.name;
        EXPECT_EQ(read("document.fonts.check('500 14px Roboto')"), "true") << c.name;
        app->screenshot("prompt", std::string("prompt-") + c.name);
    }
    EXPECT_THAT(commands.take(), IsEmpty());
}

TEST_F(PromptPage, TheCountdownUpdatesInPlaceWithoutTimerOrGestures) {
    show(PromptView::AutoStopCountdown{10});
    ASSERT_TRUE(settled());
    EXPECT_EQ(timer_duration(), "\"none\"");
    for (std::uint32_t left = 9; left >= 7; --left) {
        show(PromptView::AutoStopCountdown{left});
        ASSERT_TRUE(page_is(fmt::format("document.getElementById('title').textContent === 'Recording stops in {}s'", left)));
        // No entering animation: still in place and opaque the moment the new text is there.
        EXPECT_EQ(read("card().style.transform + ' ' + card().style.opacity"), "\"translateX(0px) 1\"");
    }
    EXPECT_EQ(read("document.getElementById('title').classList.contains('tabular')"), "true");
    wheel(-150);
    drag(10, 300);
    EXPECT_EQ(read("card().style.transform"), "\"translateX(0px)\"");
    click("#actions button");
    EXPECT_THAT(wait_commands(1), ElementsAre("prompt_keep_recording {}"));
}

TEST_F(PromptPage, OnlyAFreshViewRestartsTheTimerBar) {
    const std::string elapsed = "document.getElementById('timer-bar').getAnimations()[0].currentTime";
    show(PromptView::Detected{"Zoom", "us.zoom.xos"});
    ASSERT_TRUE(settled());
    EXPECT_EQ(timer_duration(), "\"20s\"");
    ASSERT_TRUE(page_is(elapsed + " > 400"));

    // A message replacing the detected view: a new bar of 8 s.
    show(PromptView::Message{Notice::Saved, std::nullopt});
    ASSERT_TRUE(page_is("document.getElementById('title').textContent === 'Recording saved'"));
    EXPECT_EQ(timer_duration(), "\"8s\"");
    EXPECT_EQ(read(elapsed + " < 400"), "true");
    ASSERT_TRUE(page_is(elapsed + " > 400"));

    // A second message keeps the running bar and its duration, although alone it would run 20 s.
    show(PromptView::Message{Notice::NeedsScreen, permissions::Permission::Screen});
    ASSERT_TRUE(page_is("document.getElementById('title').textContent === 'Allow Screen Recording'"));
    EXPECT_EQ(timer_duration(), "\"8s\"");
    EXPECT_EQ(read(elapsed + " > 400"), "true");

    // Its end leaves by the timer.
    run("document.getElementById('timer-bar').dispatchEvent(new AnimationEvent('animationend', {animationName: 'timer'}))");
    EXPECT_THAT(wait_commands(1), ElementsAre(R"(prompt_dismiss {"byUser":false})"));
}

TEST_F(PromptPage, SwipesAndDragsDismissBeyondAHundredPixelsAndSpringBackOtherwise) {
    show(PromptView::Detected{"Zoom", "us.zoom.xos"});
    ASSERT_TRUE(settled());
    ASSERT_TRUE(page_is("true"));

    // 60 pixels, then nothing: back to rest after the settle time, nothing sent.
    wheel(-60);
    ASSERT_TRUE(page_is("parseFloat(card().style.transform.slice(11)) > 30 && parseFloat(card().style.opacity) < 0.6"));
    ASSERT_TRUE(settled());
    // A drag of 50 pixels springs back too.
    drag(20, 70);
    ASSERT_TRUE(settled());
    EXPECT_THAT(commands.take(), IsEmpty());

    // 60 and then 40 more add up to the dismissal distance.
    wheel(-60);
    wheel(-40);
    EXPECT_THAT(wait_commands(1), ElementsAre(R"(prompt_dismiss {"byUser":true})"));
    ASSERT_TRUE(page_is("parseFloat(card().style.opacity) === 0"));

    hidden();
    show(PromptView::Message{Notice::Saved, std::nullopt});
    ASSERT_TRUE(settled());
    drag(20, 160);
    EXPECT_THAT(wait_commands(1), ElementsAre(R"(prompt_dismiss {"byUser":true})"));
}

TEST_F(PromptPage, AHideDuringTheLeavingAnimationSendsNoDismissal) {
    show(PromptView::Detected{"Zoom", "us.zoom.xos"});
    ASSERT_TRUE(settled());
    click("#close");
    hidden();
    ASSERT_TRUE(page_is("card().hidden"));

    // The next showing starts from rest, and its own dismissal is the only one that arrives: a dismissal
    // left over from the first would have come first.
    show(PromptView::Message{Notice::TooShort, std::nullopt});
    ASSERT_TRUE(settled());
    click("#close");
    EXPECT_THAT(wait_commands(1), ElementsAre(R"(prompt_dismiss {"byUser":true})"));
    ASSERT_TRUE(page_is("parseFloat(card().style.opacity) === 0"));
    EXPECT_THAT(commands.take(), IsEmpty());
}

TEST_F(PromptPage, ButtonsSendTheirCommandsWithTheirArguments) {
    show(PromptView::Detected{"Webex", "Cisco-Systems.Spark"});
    ASSERT_TRUE(settled());
    EXPECT_EQ(read("document.querySelector('.quiet').title"), "\"Don't ask for Webex\"");
    click(".row button:nth-child(1)");
    click(".row button:nth-child(2)");
    click(".quiet");
    EXPECT_THAT(wait_commands(3), ElementsAre(R"(prompt_record {"appId":"Cisco-Systems.Spark","kind":"video"})",
                                              R"(prompt_record {"appId":"Cisco-Systems.Spark","kind":"audio"})",
                                              R"(prompt_silence {"appId":"Cisco-Systems.Spark"})"));

    show(PromptView::Message{Notice::NeedsSystemAudio, permissions::Permission::SystemAudio});
    ASSERT_TRUE(page_is("document.getElementById('title').textContent === 'Allow audio recording'"));
    click("#actions button");
    EXPECT_THAT(wait_commands(1), ElementsAre(R"(prompt_allow {"permission":"systemAudio"})"));
}

// The road in a real web view: the simulated host's Zoom takes the microphone, the detection thread offers it
// in the prompt page, and a click on "Record video" in the page asks the recording engine for the recording.
TEST(PromptRoadInAWebView, ADetectedCallIsOfferedAndRecordedFromThePage) {
    TANDREL_NEED_DESKTOP();
    tandrel::testing::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    platform::sim::ScopedHost host;
    auto tokens = std::make_shared<auth::tokens::MemoryTokenStore>(auth::tokens::Tokens{"access", "refresh"});
    auto context = config::generated_context();
    ASSERT_TRUE(context.has_value());
    GtkParts parts;
    parts.invoke = [](const shell::AppHandle& app, shell::PageCall& call) { return handle_prompt_command(app, call); };
    parts.setup = [tokens](const shell::AppHandle& app) -> Result<void> {
        app.manage(std::shared_ptr<auth::tokens::TokenStore>(tokens));
        auto tray = TrayState::install(app, TrayView::Idle{});
        if (!tray) return tray.error();
        app.manage(*tray);
        return PromptState::install(app);
    };
    auto started = GtkApp::start(std::move(*context), std::move(parts));
    ASSERT_TRUE(started.has_value());
    auto& app = *started;
    std::vector<std::string> requests;
    app.handle().listen("record-requested", [&](const shell::Event& event) { requests.push_back(event.payload.dump()); });
    ASSERT_TRUE(app.wait_loaded("prompt", "tandrel://localhost/prompt.html"));
    ASSERT_TRUE(app.wait_for("prompt", "document.documentElement.dataset.listening === 'true'"));

    host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    host->start_input(700);
    auto clock = std::dynamic_pointer_cast<runtime::VirtualClock>(app.handle().runtime().clock());
    ASSERT_NE(clock, nullptr);
    for (int second = 0; second < 5 && !*app.handle().window("prompt")->is_visible(); ++second) {
        std::atomic<bool> moved{false};
        std::thread advancer([&] {
            clock->advance(std::chrono::seconds(1));
            moved = true;
        });
        app.pump_until([&] { return moved.load(); });
        advancer.join();
    }
    ASSERT_TRUE(*app.handle().window("prompt")->is_visible());
    EXPECT_EQ(describe(app.handle().state<TrayState>().view()), "Call(us.zoom.xos)");
    ASSERT_TRUE(app.wait_for("prompt", "document.getElementById('title').textContent === 'Meeting detected' && "
                                       "document.getElementById('card').style.transform === 'translateX(0px)'"));
    app.screenshot("prompt", "prompt-road-detected");
    ASSERT_TRUE(app.read("prompt", "(function () { document.querySelector('.row button').click(); return true; })()").has_value());
    ASSERT_TRUE(app.pump_until([&] { return !requests.empty(); }, std::chrono::seconds(20)));
    EXPECT_THAT(requests, ElementsAre(R"({"appId":"us.zoom.xos","kind":"video"})"));
    EXPECT_FALSE(*app.handle().window("prompt")->is_visible());
    ASSERT_TRUE(app.wait_for("prompt", "document.getElementById('card').hidden"));
    app.handle().state<PromptState>().stop_detection();
    ::unsetenv("XDG_DATA_HOME");
}

// The page loads after the program has sent it the prompt, as a first load drawn in software can: its script
// is held back until the views were sent (and lost to it: it did not listen yet), then it runs. The page
// shows the last view it was sent, once and alone, or nothing when a hide came last; the next view reaches
// it as an event.
struct LateCase {
    const char* name;
    std::vector<std::optional<PromptView>> sent;  // none: a hide
    std::vector<std::string> titles;              // every title the card takes once the page runs
};

TEST(PromptPageLoadingLate, ShowsWhatItWasLastSentOnceItHasLoaded) {
    TANDREL_NEED_DESKTOP();
    const PromptView zoom = PromptView::Detected{"Zoom", "us.zoom.xos"};
    const PromptView saved = PromptView::Message{Notice::Saved, std::nullopt};
    const std::vector<LateCase> cases = {
        {"one-view", {zoom}, {"Meeting detected"}},
        {"a-view-replaced", {zoom, saved}, {"Recording saved"}},
        {"a-view-hidden", {zoom, std::nullopt}, {}},
        {"hidden-then-shown", {zoom, std::nullopt, saved}, {"Recording saved"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tandrel::testing::TempDir home;
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        platform::sim::ScopedHost host;
        auto tokens = std::make_shared<auth::tokens::MemoryTokenStore>(auth::tokens::Tokens{"access", "refresh"});
        auto context = config::generated_context();
        ASSERT_TRUE(context.has_value());
        GtkParts parts;
        parts.invoke = [](const shell::AppHandle& app, shell::PageCall& call) { return handle_prompt_command(app, call); };
        parts.setup = [tokens](const shell::AppHandle& app) -> Result<void> {
            app.manage(std::shared_ptr<auth::tokens::TokenStore>(tokens));
            auto tray = TrayState::install(app, TrayView::Idle{});
            if (!tray) return tray.error();
            app.manage(*tray);
            return PromptState::install(app);
        };
        auto started = GtkApp::start(std::move(*context), std::move(parts));
        ASSERT_TRUE(started.has_value());
        auto& app = *started;
        app.handle().state<PromptState>().stop_detection();
        // Nothing has been served yet: the loop has not run since the panel was built.
        app.backend().hold_answers([](const std::string& url) { return url.ends_with("/prompt.js"); });
        ASSERT_TRUE(app.pump_until([&] { return app.backend().held_answers() > 0; }, std::chrono::seconds(30)));
        // The page is there with the bridge and the card, waiting for its script; every title it takes from
        // here on is kept.
        ASSERT_TRUE(app.wait_for("prompt", "document.readyState === 'loading' && window.__TANDREL__ && "
                                           "document.getElementById('title') && !document.documentElement.dataset.listening"));
        ASSERT_TRUE(app.read("prompt",
                             "(function () { window.titles = []; new MutationObserver(function (records) {"
                             " records.forEach(function (r) { r.addedNodes.forEach(function (n) { window.titles.push(n.data); }); });"
                             " }).observe(document.getElementById('title'), {childList: true}); return true; })()")
                        .has_value());

        for (const auto& view : c.sent) {
            if (view) {
                ASSERT_TRUE(show_prompt(app.handle(), *view).has_value());
            } else {
                hide_prompt(app.handle());
            }
        }
        app.backend().release_held_answers();
        ASSERT_TRUE(app.wait_for("prompt", "document.documentElement.dataset.listening === 'true'", std::chrono::seconds(30)));
        if (c.titles.empty()) {
            EXPECT_EQ(*app.read("prompt", "document.getElementById('card').hidden"), "true");
        } else {
            ASSERT_TRUE(app.wait_for("prompt", "document.getElementById('card').style.transform === 'translateX(0px)' && "
                                               "document.getElementById('card').style.opacity === '1'"));
        }
        app.screenshot("prompt", std::string("prompt-late-") + c.name);
        EXPECT_EQ(*app.read("prompt", "window.titles"), nlohmann::json(c.titles).dump());

        // The page is live: the next view comes as an event, after what it was answered.
        ASSERT_TRUE(show_prompt(app.handle(), PromptView::Message{Notice::TooShort, std::nullopt}).has_value());
        ASSERT_TRUE(app.wait_for("prompt", "document.getElementById('title').textContent === 'Recording was too short to save'"));
        auto titles = c.titles;
        titles.push_back("Recording was too short to save");
        EXPECT_EQ(*app.read("prompt", "window.titles"), nlohmann::json(titles).dump());
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace tandrel::ui
