// The end of a run on the desktop shell: an exit while another thread waits for the main thread, and the
// plain restart, which starts this program's own executable whatever its first argument names.

#include "gtk_fixture.hpp"
#include "shell/headless_fixture.hpp"
#include "testing/descriptors.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace tandrel::shell {
namespace {

using testing::GtkApp;
using testing::GtkParts;

Context panel_context() {
    Context out;
    out.package = {"Tandrel", "0.4.1", "com.tandrel.desktop", "tandrel-desktop"};
    out.assets = AssetTable({testing::embed("/panel.html", "<!doctype html><title>panel</title><p>panel</p>")});
    return out;
}

Result<void> make_panel_and_tray(const AppHandle& app) {
    WindowOptions window;
    window.label = "panel";
    window.page = EmbeddedPage{"panel.html"};
    window.title = "Tandrel";
    window.inner_size = LogicalSize{320, 130};
    window.visible = false;
    if (auto made = app.create_window(std::move(window)); !made) return made.error();
    TrayOptions tray;
    tray.id = "main";
    tray.tooltip = "Tandrel";
    tray.icon = Image{2, 2, std::vector<std::uint8_t>(16, 200)};
    tray.menu.items = {MenuItem::item("quit", "Quit")};
    if (auto made = app.create_tray(std::move(tray)); !made) return made.error();
    return ok();
}

// The questions a thread asks the main thread and waits for: the prompt's and the nub's window questions,
// the monitors, the tray's new menu, and work of the program's own.
struct Question {
    const char* name;
    std::function<Result<void>(const AppHandle&)> ask;
};

std::vector<Question> questions() {
    return {
        {"a window's visibility",
         [](const AppHandle& app) -> Result<void> {
             auto visible = app.window("panel")->is_visible();
             if (!visible) return visible.error();
             return ok();
         }},
        {"the monitors",
         [](const AppHandle& app) -> Result<void> {
             auto monitors = app.available_monitors();
             if (!monitors) return monitors.error();
             return ok();
         }},
        {"the tray's menu",
         [](const AppHandle& app) { return app.tray("main")->set_menu(Menu{{MenuItem::item("open", "Open Tandrel")}}); }},
        {"work on the main thread", [](const AppHandle& app) { return app.run_on_main_thread_and_wait([] {}); }},
    };
}

class GtkEnd : public ::testing::Test {
protected:
    void SetUp() override { TANDREL_NEED_DESKTOP(); }
};

// What the thread that asks (the microphone tick) shares with the test; it may outlive a failing case.
struct Tick {
    std::promise<void> go;
    std::promise<void> ended;
    std::optional<Result<void>> answer;
};

// The main thread is busy while the user's quit and then a thread's question (the microphone tick's) queue
// behind it: the exit comes first, and its hook stops that thread and waits for it, as the program's exit
// path joins its detection thread.
TEST_F(GtkEnd, AnExitNeverWaitsForAThreadThatWaitsForTheMainThread) {
    for (const auto& question : questions()) {
        SCOPED_TRACE(question.name);
        auto tick = std::make_shared<Tick>();
        auto tick_ended = tick->ended.get_future().share();
        std::optional<bool> waited_out;
        GtkParts parts;
        parts.setup = make_panel_and_tray;
        parts.hook = [&waited_out, tick_ended](const AppHandle&, const RunEvent& event) {
            if (event.kind() != RunEventKind::Exit) return;
            // Bounded only so that a failing run ends.
            waited_out = tick_ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        };
        auto app = GtkApp::start(panel_context(), std::move(parts));
        ASSERT_TRUE(app);
        const AppHandle handle = app->handle();
        std::thread asking([tick, handle, ask = question.ask] {
            tick->go.get_future().wait();
            tick->answer.emplace(ask(handle));
            tick->ended.set_value();
        });
        const auto queue = app->backend().queue();
        ASSERT_TRUE(handle.run_on_main_thread([&] {
            handle.exit(0);
            tick->go.set_value();
            // Busy until the question waits behind the exit.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (queue->queued() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        }));
        EXPECT_TRUE(app->pump_until([&] { return app->backend().stopped() && waited_out.has_value(); }));
        EXPECT_EQ(waited_out, std::optional<bool>(true)) << "the exit waited for a thread that waited for it";
        if (tick_ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            asking.detach();  // still waiting for the main thread, which is gone
            continue;
        }
        asking.join();
        ASSERT_TRUE(tick->answer);
        EXPECT_FALSE(*tick->answer) << "a question still queued when the exit began is answered with a failure";
    }
}

// Sets an environment variable for the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The plain restart hands this process's arguments to this program's own executable: never to another
// program that the first argument names through PATH or the working folder. The restarted program is this
// test program, told to run no test and to write its report.
TEST_F(GtkEnd, TheRestartStartsThisProgramsOwnExecutable) {
    struct Case {
        const char* name;
        const char* first;
    };
    const Case cases[] = {{"a bare name, found on PATH", "tandrel"}, {"a name relative to the working folder", "./tandrel"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::tandrel::testing::TempDir dir;
        const auto decoy_ran = dir / "decoy-ran";
        const auto report = dir / "report.json";
        {
            std::ofstream decoy(dir / "tandrel");
            decoy << "#!/bin/sh\necho started > '" << decoy_ran.string() << "'\n";
        }
        std::filesystem::permissions(dir / "tandrel", std::filesystem::perms::owner_all);
        {
            const auto cwd = std::filesystem::current_path();
            const char* path = std::getenv("PATH");
            ScopedVariable on_path("PATH", dir.path().string() + ":" + (path ? path : ""));
            std::filesystem::current_path(dir.path());
            auto backend = gtk::GtkBackend::create();
            ASSERT_TRUE(backend) << backend.error().message;
            (*backend)->restart({c.first, "--gtest_filter=-*", "--gtest_output=json:" + report.string()});
            (*backend)->run_loop([&] { (*backend)->stop_loop(); });
            std::filesystem::current_path(cwd);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(report) && !std::filesystem::exists(decoy_ran) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(std::filesystem::exists(report)) << "this program was not started again";
        EXPECT_FALSE(std::filesystem::exists(decoy_ran)) << "the restart started the program its first argument names";
    }
}

// The restarted program gets none of this process's descriptors past the standard three, though this
// process holds a socket made without close-on-exec, as Boost.Asio makes its sockets. It is this test
// program, which, asked for a descriptor report, writes it as it starts.
TEST_F(GtkEnd, TheRestartedProgramGetsNoneOfOurDescriptors) {
    ::tandrel::testing::DescriptorCheck check;
    auto backend = gtk::GtkBackend::create();
    ASSERT_TRUE(backend) << backend.error().message;
    (*backend)->restart({"tandrel", "--relaunch-behind"});
    (*backend)->run_loop([&] { (*backend)->stop_loop(); });
    auto held = check.reported();
    ASSERT_TRUE(held) << "this program was not started again";
    EXPECT_THAT(*held, ::testing::Each(::testing::Lt(3))) << "our socket is descriptor " << check.listener();
}

}  // namespace
}  // namespace tandrel::shell
