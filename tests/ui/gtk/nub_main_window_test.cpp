// The nub page and the main window in a real browser engine, on the private X server: the nub's levels,
// paused and silent looks, click and drag; the main window's page marker and reload keys, the session
// handed over to the web application's page (quotes and backslashes intact, once per window), and a page of
// another origin that gets nothing. Screenshots of each are kept.

#include "auth/handover.hpp"
#include "auth/memory_token_store.hpp"
#include "config/context.hpp"
#include "gtk_fixture.hpp"
#include "local_service/local_service.hpp"
#include "platform/sim/host.hpp"
#include "ui/dock.hpp"
#include "ui/main_window.hpp"
#include "ui/nub.hpp"
#include "ui/settings.hpp"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tandrel::ui {
namespace {

using shell::testing::GtkApp;
using shell::testing::GtkParts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The page's values come back from read as JSON text, so an expected string needs its quotes and
// escapes too: Tandrel is compared as "Tandrel" with the quotes included. Booleans, numbers and
// null are compared as bare words.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The names of the commands that pages have sent, in order of arrival. The invoke handler appends
// and the test reads, both under the mutex, so neither depends on which thread the handler runs
// on.
struct Commands {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Empties the list as it returns it, so the next expectation sees only commands that came
    // after this call.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

class Desktop : public ::testing::Test {
protected:
    // Starts the application with the test's setup. An assertion that fails in here leaves only
    // this function, not the calling test, and app is then not filled.
    void start(std::function<Result<void>(const shell::AppHandle&)> setup) {
        auto context = config::generated_context();
        ASSERT_TRUE(context.has_value());
        GtkParts parts;
        // Records the command's name and answers null without carrying it out. The page's call is
        // settled, yet a recorded "nub_open" opens no window in these tests.
        parts.invoke = [this](const shell::AppHandle&, shell::PageCall& call) {
            {
                std::lock_guard lock(commands.mutex);
                commands.lines.push_back(call.command);
            }
            call.resolver.resolve(nullptr);
            return true;
        };
        parts.setup = [this, setup](const shell::AppHandle& app) -> Result<void> {
            // Managed before the test's own setup runs, so a window opened there already finds the
            // token store.
            app.manage(std::shared_ptr<auth::tokens::TokenStore>(tokens));
            return setup(app);
        };
        auto started = GtkApp::start(std::move(*context), std::move(parts));
        ASSERT_TRUE(started.has_value());
        app.emplace(std::move(*started));
    }
    // Evaluates the expression in the labelled window's page and returns the result as JSON text.
    // A failed evaluation is reported with its message and gives an empty string, so the test goes
    // on to its next check.
    std::string read(const std::string& label, const std::string& expression) {
        auto value = app->read(label, expression);
        EXPECT_TRUE(value.has_value()) << expression << ": " << (value ? "" : value.error().message);
        return value ? *value : std::string();
    }
    // Waits for a condition instead of reading once, because the page handles events and loads in
    // its own time.
    bool page_is(const std::string& label, const std::string& expression) {
        return app->wait_for(label, expression, std::chrono::seconds(20));
    }

    platform::sim::ScopedHost host;
    std::shared_ptr<auth::tokens::MemoryTokenStore> tokens = std::make_shared<auth::tokens::MemoryTokenStore>();
    std::optional<GtkApp> app;
    Commands commands;
};

class NubPage : public Desktop {
protected:
    void SetUp() override {
        TANDREL_NEED_DESKTOP();
        start([](const shell::AppHandle& app) -> Result<void> {
            if (auto installed = nub::install(app); !installed) return installed;
            return app.window(nub::NUB_WINDOW)->show();
        });
        ASSERT_TRUE(app->wait_loaded("nub", "tandrel://localhost/nub.html"));
        // A loaded page is not enough: the tests send levels at once, so they wait until the page
        // has marked itself as listening.
        ASSERT_TRUE(page_is("nub", "document.documentElement.dataset.listening === 'true'"));
    }
    // Takes the two levels first and the paused flag last, whereas show_levels takes the flag
    // first; keep the order in mind when calling either one directly.
    void levels(double system, double microphone, bool paused) {
        nub::show_levels(app->handle(), paused, static_cast<float>(system), static_cast<float>(microphone));
    }
    // Joins the bars' inline heights, such as "4px 4px 4px". Inline style holds the target height,
    // so a transition still running does not change the result.
    std::string heights() {
        return read("nub", "Array.from(document.querySelectorAll('.bar')).map(function (b) { return b.style.height; }).join(' ')");
    }
    // Returns a JavaScript statement, not a result, so that several can be joined into one script
    // and reach the page as one gesture. The shared pointerId makes them the same pointer, and the
    // distance moved is given in screen coordinates.
    std::string pointer(const std::string& type, int x, int y) {
        return fmt::format("document.getElementById('pill').dispatchEvent(new PointerEvent('{}', {{pointerId: 1, button: 0,"
                           " screenX: {}, screenY: {}, bubbles: true}}));",
                           type, x, y);
    }
};

TEST_F(NubPage, ShowsLiveLevelsInAFloatingPanel) {
    const auto flags = app->window("nub")->panel_flags();
    EXPECT_TRUE(flags.keep_above);
    EXPECT_FALSE(flags.accept_focus);
    EXPECT_FALSE(flags.focus_on_map);
    EXPECT_TRUE(flags.skip_taskbar);
    EXPECT_TRUE(flags.sticky);
    EXPECT_EQ(read("nub", "document.title"), quoted("Tandrel"));
    EXPECT_EQ(read("nub", "document.getElementById('pill').getAttribute('aria-label')"),
              quoted("Recording. Click to open Tandrel"));
    EXPECT_EQ(read("nub", "(function () { var r = document.getElementById('pill').getBoundingClientRect();"
                          " return [r.left, r.top, r.width, r.height].join(','); })()"),
              quoted("6,7,34,62"));
    levels(0.3, 0.1, false);
    // The first value sets the peak: the louder source is shown at full gain, 4 + 16 x j x s(i).
    ASSERT_TRUE(page_is("nub", "document.querySelectorAll('.bar')[1].style.height !== ''"));
    // The system level of 0.3 is the louder one and sets the peak, so it counts as full gain. The
    // bounds follow from the formula: at least 4 + 16 x 0.6 = 13.6, less 0.05 of tolerance, and at
    // most 4 + 16 = 20.
    const auto middle = std::stod(read("nub", "parseFloat(document.querySelectorAll('.bar')[1].style.height)"));
    EXPECT_GE(middle, 4 + 16 * 0.6 - 0.05);
    EXPECT_LE(middle, 20.0);
    EXPECT_EQ(read("nub", "document.getElementById('pill').className"), quoted("pill"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the 140 ms transition
    app->screenshot("nub", "nub-levels");
}

TEST_F(NubPage, PausedIsGreyAndFlatAndNeverTurnsOrange) {
    // Longer than the three seconds after which silence turns the bars orange, so the zero levels
    // sent below would do so if paused time counted as silence.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3400);
    while (std::chrono::steady_clock::now() < until) {
        levels(0, 0, true);
        // A condition that is never true with a limit of zero seconds: it gives the loop a turn
        // without waiting for anything.
        app->pump_until([] { return false; }, std::chrono::seconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(page_is("nub", "document.getElementById('pill').classList.contains('paused')"));
    EXPECT_EQ(read("nub", "document.getElementById('pill').classList.contains('silent')"), "false");
    EXPECT_EQ(heights(), quoted("4px 4px 4px"));  // 4.0 as the style keeps it
    EXPECT_EQ(read("nub", "getComputedStyle(document.querySelector('.dot')).animationName"), quoted("none"));
    app->screenshot("nub", "nub-paused");
}

TEST_F(NubPage, MoreThanThreeSecondsOfSilenceTurnTheBarsOrangeUntilALevelRises) {
    levels(0, 0, false);
    // The first level has been handled once a bar has an inline height. The check that follows
    // then reads a page that has seen silence, but not yet for long enough.
    ASSERT_TRUE(page_is("nub", "document.querySelectorAll('.bar')[0].style.height !== ''"));
    EXPECT_EQ(read("nub", "document.getElementById('pill').classList.contains('silent')"), "false");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3300);
    while (std::chrono::steady_clock::now() < until) {
        // Not zero, yet still silence: 0.00005 here on the system side and 0.00009 below on the
        // microphone must both leave the silent time running, while 0.2 at the end breaks it at
        // once.
        levels(0.00005, 0, false);
        app->pump_until([] { return false; }, std::chrono::seconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    levels(0, 0.00009, false);
    ASSERT_TRUE(page_is("nub", "document.getElementById('pill').classList.contains('silent')"));
    EXPECT_EQ(read("nub", "getComputedStyle(document.querySelector('.bar')).backgroundColor"), quoted("rgb(251, 140, 0)"));
    app->screenshot("nub", "nub-silent");
    levels(0.2, 0, false);
    ASSERT_TRUE(page_is("nub", "!document.getElementById('pill').classList.contains('silent')"));
}

TEST_F(NubPage, APressWithoutMovementOpensTheMainWindowAndADragDoesNot) {
    // Moves two pixels in each direction between press and release, which still counts as a click;
    // the second gesture below moves five pixels and counts as a drag.
    read("nub", "(function () {" + pointer("pointerdown", 100, 100) + pointer("pointermove", 102, 102) +
                    pointer("pointerup", 102, 102) + " return true; })()");
    ASSERT_TRUE(app->pump_until([&] { return commands.size() >= 1; }, std::chrono::seconds(20)));
    EXPECT_THAT(commands.take(), ElementsAre("nub_open"));

    // 5 pixels: a drag (the shell's dragging starts; it is its own command), and the release opens nothing.
    read("nub", "(function () {" + pointer("pointerdown", 100, 100) + pointer("pointermove", 105, 100) +
                    pointer("pointerup", 105, 100) + " return true; })()");
    // There is no condition to wait for when nothing should happen, so the loop runs for a full
    // second to give a wrong command time to arrive.
    app->pump_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_THAT(commands.take(), IsEmpty());
}

class MainWindowPage : public Desktop {
protected:
    // The order matters: the service must run before its address is known, and both the address
    // and the tokens must be in place before start, whose setup opens the main window.
    void SetUp() override {
        TANDREL_NEED_DESKTOP();
        service.emplace();
        // Cuts the service's base address at its last "/api" and appends "/app", so the page has
        // the same host and port as the service.
        webapp = service->base_url().substr(0, service->base_url().rfind("/api")) + "/app";
        ::setenv("TANDREL_WEBAPP_URL", webapp.c_str(), 1);
        ASSERT_TRUE(tokens->save({kAccess, kRefresh}));
        start([](const shell::AppHandle& app) -> Result<void> {
            dock::install(app);
            return main_window::open(app, main_window::Reveal::Front);
        });
        ASSERT_TRUE(app->wait_loaded("main", webapp));
    }
    // The environment belongs to the whole process; left set, the variable would point later tests
    // at a service that has gone with this fixture.
    void TearDown() override { ::unsetenv("TANDREL_WEBAPP_URL"); }

    // Both tokens hold characters that end a JavaScript string or a script element when pasted in
    // unescaped: quotes, backslashes and a closing script tag. Only correct escaping on the way
    // brings them back unchanged.
    static constexpr const char* kAccess = "at_\"quoted\\slash</script>";
    static constexpr const char* kRefresh = "rt_\\\"both\"";
    std::optional<local_service::LocalService> service;
    std::string webapp;
};

TEST_F(MainWindowPage, TheWebApplicationGetsTheMarkerAndTheSessionIntactOncePerWindow) {
    EXPECT_EQ(read("main", "document.documentElement.dataset.shell"), quoted("desktop"));
    EXPECT_EQ(read("main", "localStorage.getItem('accessToken')"), quoted(kAccess));
    EXPECT_EQ(read("main", "localStorage.getItem('refreshToken')"), quoted(kRefresh));
    const auto id = read("main", "sessionStorage.getItem('tandrel.desktop.window')");
    // 38 characters of JSON are the two quotes and 36 of the identifier, the length of a UUID in
    // its usual text form.
    EXPECT_EQ(id.size(), 38u) << id;
    app->screenshot("main", "main-window");

    // The page signs itself out; a reload of the same window does not write the tokens again.
    read("main", "(function () { localStorage.removeItem('accessToken'); window.before = true; return true; })()");
    // dispatchEvent runs the listeners before it returns, so defaultPrevented already tells
    // whether the page took the key. The reload itself comes later and is recognised by the loss
    // of window.before, which lived only in the old document.
    EXPECT_EQ(read("main", "(function () { var e = new KeyboardEvent('keydown', {key: 'r', ctrlKey: true, bubbles: true,"
                           " cancelable: true}); window.dispatchEvent(e); return e.defaultPrevented; })()"),
              "true");
    ASSERT_TRUE(page_is("main", "window.before === undefined && document.readyState === 'complete'"));
    EXPECT_EQ(read("main", "localStorage.getItem('accessToken')"), "null");
    // sessionStorage outlives a reload of the same window, so the unchanged identifier shows that
    // this is still the window that was given its session before.
    EXPECT_EQ(read("main", "sessionStorage.getItem('tandrel.desktop.window')"), id);
}

TEST_F(MainWindowPage, OnlyCommandOrControlRWithoutOptionOrShiftReloads) {
    // The first case has a capital R with the command key and must reload. Each of the others
    // breaks one condition: shift held, option held, no modifier at all, or another letter.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"key: 'R', metaKey: true", true},
        {"key: 'r', ctrlKey: true, shiftKey: true", false},
        {"key: 'r', metaKey: true, altKey: true", false},
        {"key: 'r'", false},
        {"key: 't', ctrlKey: true", false},
    };
    for (const auto& [keys, reloads] : cases) {
        EXPECT_EQ(read("main", "(function () { var e = new KeyboardEvent('keydown', {" + keys +
                                   ", bubbles: true, cancelable: true}); window.dispatchEvent(e); return e.defaultPrevented; })()"),
                  reloads ? "true" : "false")
            << keys;
        // A reload replaces the document, so the next case's key must wait for the new page.
        if (reloads) {
            ASSERT_TRUE(app->wait_loaded("main", webapp));
        }
    }
}

TEST_F(MainWindowPage, APageOfAnotherOriginGetsNothing) {
    // The same service under another host name is another origin.
    const std::string other = "http://localhost:" + std::to_string(service->port()) + "/app";
    ASSERT_TRUE(app->handle().window("main")->navigate(other));
    ASSERT_TRUE(app->wait_loaded("main", other));
    // localStorage is kept per origin, so the tokens written for the web application cannot show
    // up here; null means that nothing was written under this origin either.
    EXPECT_EQ(read("main", "localStorage.getItem('accessToken')"), "null");
    EXPECT_EQ(read("main", "sessionStorage.getItem('tandrel.desktop.window')"), "null");
    // A hand-over script that reaches it anyway does nothing there.
    const auto origin = *main_window::webapp_origin();
    // The script is built for the web application's own origin and run in a page of the localhost
    // one. The wrapper returns true so that read has a value to give back, since the script's
    // effect is checked separately.
    read("main", "(function () {" + auth::sign_in::token_injection_script({kAccess, kRefresh}, origin) + " return true; })()");
    EXPECT_EQ(read("main", "localStorage.getItem('accessToken')"), "null");
    app->screenshot("main", "main-window-other-origin");
}

// The nub's own placement on a real window system, which reports it as a move like the user's: only the
// user's moves are saved, so a saved place on a display that is gone stays saved, and none is saved before
// the user moves it.
class NubPlacement : public Desktop {
protected:
    // Checks only for the desktop; the test starts an application of its own for each case, with
    // different settings on disk.
    void SetUp() override { TANDREL_NEED_DESKTOP(); }
};

TEST_F(NubPlacement, ShowingTheNubSavesNoPlaceOfItsOwn) {
    struct Case {
        const char* name;
        std::optional<ScreenPoint> saved;
    };
    // The first place lies far outside the displays, so the nub must appear elsewhere while the
    // saved value stays. The second starts with nothing saved, and nothing may have been added by
    // the end.
    const Case cases[] = {{"a place on a display that is gone", ScreenPoint{-5000, 40000}}, {"no saved place", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        // Shared because the window's event handler keeps its own reference, which may outlive
        // this turn of the loop.
        auto moves = std::make_shared<std::vector<shell::PhysicalPosition>>();
        start([&](const shell::AppHandle& handle) -> Result<void> {
            auto dir = handle.app_data_dir();
            if (!dir) return dir.error();
            // Settings from an earlier case or run would spoil the comparison at the end, above
            // all for the case without a saved place.
            std::filesystem::remove(*dir / "settings.json");
            if (c.saved) {
                // Written before the nub is installed, so the place is already on disk whenever
                // the nub reads its settings.
                if (auto saved = update_settings(*dir, *c.saved); !saved) return saved;
            }
            if (auto installed = nub::install(handle); !installed) return installed;
            handle.window(nub::NUB_WINDOW)->on_window_event([moves](const shell::WindowEvent& event) {
                if (event.kind() == shell::WindowEventKind::Moved) moves->push_back(event.position());
            });
            return ok();
        });
        ASSERT_TRUE(app);
        auto handle = app->handle();
        const auto dir = *handle.app_data_dir();
        // Computed as if nothing were saved, and expected in both cases: a place on no display
        // must lead to the same default.
        const auto default_place = nub::place(std::nullopt, *handle.available_monitors(), *handle.primary_monitor());
        ASSERT_TRUE(default_place);
        nub::recording_started(handle);
        // The window system has shown the nub at its default place and said so.
        ASSERT_TRUE(app->pump_until([&] { return std::find(moves->begin(), moves->end(), *default_place) != moves->end(); },
                                    std::chrono::seconds(20)));
        ASSERT_TRUE(*handle.window(nub::NUB_WINDOW)->is_visible());
        auto clock = std::dynamic_pointer_cast<runtime::VirtualClock>(handle.runtime().clock());
        ASSERT_NE(clock, nullptr);
        std::atomic<bool> advanced{false};
        // The clock is advanced on a second thread while this one keeps pumping, so work that the
        // clock wakes can still be served by the main loop. Keep fatal assertions out of the
        // stretch before join: destroying a thread that is still joinable ends the program.
        std::thread advancer([&] {
            clock->advance(nub::SAVE_DELAY);
            advanced = true;
        });
        app->pump_until([&] { return advanced.load(); });
        advancer.join();
        // Read from disk after the save delay has passed, when a save set off by the nub's own
        // move would have been written. It must equal the case's starting value, whether a point
        // or none.
        EXPECT_EQ(load_settings(dir).nub_position, c.saved);
        app.reset();
    }
}

// The recording's view of the desktop on a real window system: the main window docks beside the call,
// the nub shows while the main window is not focused, and both come back after the stop.
class DockedDesktop : public Desktop {
protected:
    void SetUp() override {
        TANDREL_NEED_DESKTOP();
        service.emplace();
        webapp = service->base_url().substr(0, service->base_url().rfind("/api")) + "/app";
        ::setenv("TANDREL_WEBAPP_URL", webapp.c_str(), 1);
        start([](const shell::AppHandle& app) -> Result<void> {
            dock::install(app);
            if (auto installed = nub::install(app); !installed) return installed;
            // A second ordinary window stands in for the call, because the main window can only
            // lose the focus to something else. The main window is opened after it and brought to
            // the front.
            shell::WindowOptions call;
            call.label = "call";
            call.title = "Simulated call";
            call.page = shell::EmbeddedPage{"index.html"};
            call.inner_size = shell::LogicalSize{800, 600};
            call.position = shell::PhysicalPosition{0, 0};
            if (auto made = app.create_window(std::move(call)); !made) return made.error();
            return main_window::open(app, main_window::Reveal::Front);
        });
        ASSERT_TRUE(app->wait_loaded("main", webapp));
    }
    void TearDown() override { ::unsetenv("TANDREL_WEBAPP_URL"); }

    // An unreadable frame becomes an empty optional, which equals no wanted frame, so
    // frame_becomes simply keeps waiting.
    std::optional<dock::Frame> frame() {
        auto found = dock::current_frame(*app->handle().window("main"));
        if (!found) return std::nullopt;
        return *found;
    }
    // The window system applies a move or a new size in its own time, so the frame is polled for
    // up to 20 seconds rather than compared once.
    bool frame_becomes(const dock::Frame& wanted) {
        return app->pump_until([&] { return frame() == wanted; }, std::chrono::seconds(20));
    }

    std::optional<local_service::LocalService> service;
    std::string webapp;
};

TEST_F(DockedDesktop, TheMainWindowDocksBesideTheCallAndTheNubShowsUntilTheStop) {
    auto handle = app->handle();
    const auto before = frame();
    ASSERT_TRUE(before);
    const auto monitor = **handle.window("main")->current_monitor();
    // Taken from the same function that docking is built on, for the monitor the window is on, so
    // this test is about the real window reaching that frame, not about the arithmetic.
    const auto docked = dock::docked_frame(monitor);
    {
        // The guard holds the window docked for this block and undocks it at the closing brace, so
        // every check and picture of the docked state must stay inside.
        auto guard = dock::DockedForRecording::dock(handle);
        ASSERT_TRUE(frame_becomes(docked)) << frame()->x << "," << frame()->y << " " << frame()->width << "x"
                                           << frame()->height;
        EXPECT_TRUE(app->window("main")->panel_flags().keep_above);
        EXPECT_TRUE(app->window("main")->panel_flags().sticky);

        nub::recording_started(handle);
        // The user turns to the call: the main window loses the focus and the nub shows at its place.
        ASSERT_TRUE(handle.window("call")->set_focus());
        app->backend().pump_until([&] { return !main_window::is_focused(handle); }, std::chrono::seconds(5));
        ASSERT_TRUE(app->pump_until([&] { return *handle.window("nub")->is_visible(); }, std::chrono::seconds(20)));
        ASSERT_TRUE(app->wait_loaded("nub", "tandrel://localhost/nub.html"));
        nub::show_levels(handle, false, 0.4f, 0.1f);
        // Gives the page a second to draw the levels before the whole screen is captured.
        app->pump_until([] { return false; }, std::chrono::seconds(1));
        app->screen("desktop-docked-with-nub");
    }
    // The guard is already gone here, so the undocking has been asked for; this call ends the
    // nub's part. The wait for the old frame comes before the remaining checks, which read their
    // values only once.
    nub::recording_stopped(handle);
    ASSERT_TRUE(frame_becomes(*before));
    EXPECT_FALSE(app->window("main")->panel_flags().keep_above);
    EXPECT_FALSE(*handle.window("nub")->is_visible());
    EXPECT_EQ(**handle.window("main")->min_inner_size(), (shell::LogicalSize{960, 640}));
    app->screen("desktop-after-the-stop");
}

}  // namespace
}  // namespace tandrel::ui
