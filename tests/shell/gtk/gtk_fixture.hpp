#pragma once

// A GTK application for tests, on the private desktop that the test program starts once: built from a
// context, started on the test thread (the main thread) and stepped with `pump_until`. Pages are read back
// through scripts evaluated in them; each test leaves a screenshot in the build folder.

#include "desktop_session.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/web_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::shell::testing {

// Set by the test program's main once the desktop runs; tests skip without it.
bool desktop_available();
const std::string& desktop_problem();

struct GtkParts {
    InvokeHandler invoke;
    SetupStep setup;
    std::vector<std::pair<std::string, UriSchemeHandler>> schemes;
    RunEventHook hook;
};

class GtkApp {
public:
    static std::optional<GtkApp> start(Context context, GtkParts parts);
    GtkApp(GtkApp&&) = default;
    ~GtkApp();

    AppHandle handle() const { return app_->handle(); }
    gtk::GtkBackend& backend() const { return *backend_; }
    std::shared_ptr<gtk::WebWindow> window(const std::string& label) const { return backend_->web_window(label); }

    bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
    // Evaluates `expression` in the window's page and answers its value as JSON text.
    Result<std::string> read(const std::string& label, const std::string& expression);
    // Evaluates `expression` again and again until it is true; false when `limit` passes first.
    bool wait_for(const std::string& label, const std::string& expression,
                  std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits until the window's page at `url` has loaded, with the bridge in place.
    bool wait_loaded(const std::string& label, const std::string& url);
    // The user's click (a press and release of the first button, as GTK hands them to the web view) in the
    // middle of the first element that `selector` finds; false when there is none.
    bool click(const std::string& label, const std::string& selector);
    // Saves what the window shows as "{name}.png" among the test artifacts and answers the file.
    std::filesystem::path screenshot(const std::string& label, const std::string& name);
    std::filesystem::path screen(const std::string& name);

private:
    GtkApp() = default;
    gtk::GtkBackend* backend_ = nullptr;
    std::optional<App> app_;
};

std::filesystem::path artifact_dir();

}  // namespace tandrel::shell::testing

#define TANDREL_NEED_DESKTOP()                                                                      \
    do {                                                                                            \
        if (!::tandrel::shell::testing::desktop_available())                                        \
            GTEST_SKIP() << "no private desktop: " << ::tandrel::shell::testing::desktop_problem(); \
    } while (0)
