// tandrel-gui-demo: the desktop shell with the main window on the local stand-in of the web application.
//
//   tandrel-gui-demo [--headless] [--port 5173] [--screenshot FILE] [--seconds N] [--panels]
//
// It starts the local service (API and the stand-in page) on the port of the local development origin, opens
// the main window on "http://localhost:{port}/app" with the compiled-in permission table, waits until the
// page has loaded, saves a screenshot, and keeps running for N more seconds (0 by default). --panels adds the
// prompt and nub windows on their embedded pages, as floating panels, and the tray icon. The backend is the
// desktop one when a display is present, the headless one otherwise or with --headless.

#include "config/context.hpp"
#include "diagnostics/diagnostics.hpp"
#include "local_service/local_service.hpp"
#include "runtime/time.hpp"
#include "shell/app.hpp"
#include "shell/backend_choice.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/make_backend.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/headless/headless_backend.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tandrel;

// How long the main window's page may take to load, drawn in software on a loaded machine.
constexpr std::chrono::seconds kPageLimit{120};

struct Options {
    int port = 5173;
    std::string screenshot = "tandrel-main-window.png";
    int seconds = 0;
    bool panels = false;
};

std::optional<Options> parse(const std::vector<std::string>& args) {
    Options out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--headless") continue;
        if (a == "--panels") {
            out.panels = true;
        } else if (a == "--port" || a == "--seconds" || a == "--screenshot") {
            auto v = value();
            if (!v) return std::nullopt;
            try {
                if (a == "--port") out.port = std::stoi(*v);
                if (a == "--seconds") out.seconds = std::stoi(*v);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            if (a == "--screenshot") out.screenshot = *v;
        } else {
            return std::nullopt;
        }
    }
    if (out.port <= 0 || out.port > 65535 || out.seconds < 0) return std::nullopt;
    return out;
}

shell::WindowOptions panel(std::string label, std::string page, shell::LogicalSize size) {
    shell::WindowOptions options;
    options.label = std::move(label);
    options.page = shell::EmbeddedPage{std::move(page)};
    options.title = "Tandrel";
    options.inner_size = size;
    options.decorations = false;
    options.focusable = false;
    options.focused = false;
    options.always_on_top = true;
    options.visible_on_all_workspaces = true;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto options = parse(args);
    if (!options) {
        std::fputs("usage: tandrel-gui-demo [--headless] [--port P] [--screenshot FILE] [--seconds N] [--panels]\n", stderr);
        return 2;
    }
    auto kind = shell::choose_backend(args);

    std::optional<local_service::LocalService> service;
    try {
        local_service::ServiceOptions service_options;
        service_options.port = static_cast<std::uint16_t>(options->port);
        service.emplace(service_options);
    } catch (const std::exception& e) {
        diagnostics::write("could not start the local service on port {}: {}", options->port, e.what());
        return 1;
    }
    std::string url = fmt::format("http://localhost:{}/app", options->port);

    auto context = config::generated_context();
    if (!context) {
        diagnostics::write("could not build the application context: {}", context.error());
        return 1;
    }
    auto backend = shell::gtk::make_backend(kind);
    if (!backend) {
        diagnostics::write("could not start the desktop shell: {}", backend.error());
        return 1;
    }
    auto* desktop = dynamic_cast<shell::gtk::GtkBackend*>(backend->get());
    auto* headless = dynamic_cast<shell::headless::HeadlessBackend*>(backend->get());

    bool panels = options->panels;
    shell::Builder builder;
    builder.args(args).handle_termination_signals().setup([url, panels](const shell::AppHandle& app) -> Result<void> {
        shell::WindowOptions main;
        main.label = "main";
        main.title = "Tandrel";
        main.page = shell::RemotePage{url};
        main.inner_size = shell::LogicalSize{1000, 780};
        main.min_inner_size = shell::LogicalSize{960, 640};
        main.center = true;
        main.init_scripts = {"document.documentElement.dataset.shell = \"desktop\";"};
        auto created = app.create_window(main);
        if (!created) return created.error();
        if (!panels) return ok();
        for (auto window : {panel("prompt", "prompt.html", {360, 200}), panel("nub", "nub.html", {180, 48})}) {
            auto made = app.create_window(window);
            if (!made) return made.error();
            if (auto floated = (*made)->make_floating_panel(); !floated) return floated;
        }
        shell::TrayOptions tray;
        tray.id = "main";
        tray.tooltip = app.package().product_name;
        tray.icon = app.context().default_window_icon;
        tray.menu.items = {shell::MenuItem::label(fmt::format("Tandrel {}", app.package().version)),
                           shell::MenuItem::separator(), shell::MenuItem::item("open", "Open Tandrel"),
                           shell::MenuItem::item("quit", "Quit Tandrel")};
        tray.on_menu_event = [](const shell::AppHandle& handle, const std::string& id) {
            if (id == "quit") handle.exit(0);
            if (id == "open") {
                if (auto window = handle.window("main")) (void)window->show();
            }
        };
        auto made = app.create_tray(tray);
        if (!made) return made.error();
        return ok();
    });
    auto app = builder.build(std::move(*context), std::move(*backend));
    if (!app) {
        diagnostics::write("could not build the application: {}", app.error());
        return 1;
    }
    auto started = app->start({});
    if (!started) return 1;
    if (app->exit_code()) return *app->exit_code();

    if (headless) {
        headless->pump();
        auto main = headless->headless_window("main");
        std::printf("Tandrel GUI demo (headless): window \"main\" on %s; no display, so no screenshot\n",
                    main ? main->url().value_or("").c_str() : "(none)");
        return 0;
    }

    auto window = desktop->web_window("main");
    bool loaded = false;
    // However the page's checks go (each is answered within 10 s or counts as not loaded), the wait ends.
    const auto until = std::chrono::steady_clock::now() + kPageLimit;
    while (!loaded && std::chrono::steady_clock::now() < until) {
        auto answer = std::make_shared<std::optional<std::string>>();
        window->evaluate("document.readyState === 'complete' && !!document.getElementById('answer') && "
                         "location.href.indexOf('/app') > 0",
                         [answer](Result<std::string> value) { *answer = value.value_or("false"); });
        desktop->pump_until([&] { return answer->has_value(); }, std::chrono::seconds(10));
        loaded = *answer && **answer == "true";
        if (!loaded) desktop->pump_until([] { return false; }, std::chrono::milliseconds(100));
    }
    if (!loaded) {
        diagnostics::write("the main window did not load {} within {} s", url, kPageLimit.count());
        return 1;
    }
    // Let the page's listeners settle and paint before the picture.
    desktop->pump_until([] { return false; }, std::chrono::milliseconds(500));
    auto saved = std::make_shared<std::optional<Result<void>>>();
    window->save_snapshot(options->screenshot, [saved](Result<void> outcome) { saved->emplace(std::move(outcome)); });
    desktop->pump_until([&] { return saved->has_value(); }, std::chrono::seconds(30));
    if (!saved->has_value() || !**saved) {
        diagnostics::write("could not save the screenshot: {}", saved->has_value() ? (**saved).error().message : "no answer");
        return 1;
    }
    std::printf("Tandrel GUI demo: window \"main\" shows %s\n  screenshot %s\n", url.c_str(), options->screenshot.c_str());
    std::fflush(stdout);

    if (options->seconds > 0) {
        // The shell's own loop from here on, as the program runs it; the runtime's clock ends it.
        auto handle = app->handle();
        int seconds = options->seconds;
        handle.runtime().spawn_detached([](shell::AppHandle h, int s) -> runtime::Task<void> {
            co_await runtime::sleep(std::chrono::seconds(s));
            h.exit(0);
        }(handle, seconds));
        desktop->run_loop({});
    }
    return app->exit_code().value_or(0);
}
