/*
 * Lets another process operate the program over standard input and output: each non-empty line is
 * a JSON request, and each gets one JSON line back. A background thread reads a request, has the
 * Driver carry it out by its "op", and writes the answer before it reads the next, so requests run
 * strictly in order. Operations on windows, tray and dialogs go to a Surface, chosen once for the
 * kind of shell that is running; operations on the simulated machine go to the shared host or to
 * the driven meeting. The desktop surface hands its work to the GTK main thread and blocks for the
 * result, so it must be called from another thread.
 */
#include "lib/drive.hpp"

#include "common/json_parse.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lib/drive_meeting.hpp"
#include "platform/sim/scenario.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/indicator_tray.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/headless/headless_backend.hpp"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace tandrel::lib {

namespace {

using nlohmann::ordered_json;

// Gives {"ok":true,"value":...} or {"ok":false,"error":"..."}. The ordered type keeps "ok" first
// in the written line.
ordered_json answer(Result<ordered_json> value) {
    ordered_json out = ordered_json::object();
    out["ok"] = value.has_value();
    if (value) {
        out["value"] = std::move(*value);
    } else {
        out["error"] = value.error().message;
    }
    return out;
}

// Reads the file as bare floats in the machine's own byte order, with no header. Bytes that do not
// fill a last float are dropped: a 10-byte file gives 2 samples.
Result<std::vector<float>> read_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("could not read {}", path);
    // The parentheses around the first iterator keep the line from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// A missing key and a value of another type get the same error, so the sender learns the name and
// the type it needs.
Result<std::string> text(const nlohmann::json& request, const char* key) {
    auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return fail("\"{}\" must be a text", key);
    return found->get<std::string>();
}

// Whole numbers pass as well as fractions; both come back as a double, and the callers convert it
// to the type they need.
Result<double> number(const nlohmann::json& request, const char* key) {
    auto found = request.find(key);
    if (found == request.end() || !found->is_number()) return fail("\"{}\" must be a number", key);
    return found->get<double>();
}

// What the driver reaches of the shell: the headless one records everything it was asked to show; the
// desktop one is asked through GTK on its main thread, and can take pictures.
class Surface {
public:
    // The Driver destroys its surface through this base class, so the destructor must be virtual.
    virtual ~Surface() = default;
    // Gives a future because a command may settle long after it was called, for instance once a
    // task of its own has finished.
    virtual std::future<shell::PageAnswer> invoke(const std::string& window, const std::string& command, nlohmann::json args) = 0;
    // All the kept events, or (with `since`) those delivered from that count on, with the count to ask from next.
    virtual Result<ordered_json> events(const std::string& window, std::optional<std::uint64_t> since) = 0;
    // The windows created, with whether each is visible and focused.
    virtual ordered_json windows() = 0;
    virtual ordered_json tray_labels() = 0;
    virtual ordered_json dialogs() = 0;
    // False when the answer was not taken.
    virtual bool answer_dialog(std::size_t id, bool confirmed) = 0;
    virtual void request_quit() = 0;
    // The user closes the window with its close button.
    virtual Result<void> close(const std::string& window) = 0;
    // The user clicks the button of a window's page whose text is `text`; false when the page shows none.
    virtual Result<bool> press(const std::string& window, const std::string& text) = 0;
    // A picture of a window's page, of the whole screen, or of the screen with the tray's menu open.
    virtual Result<void> picture(const std::string& what, const std::string& file) = 0;
};

// Reads the headless backend's records and calls it directly on the driver's thread, with no
// hand-over to a main loop. What would need a drawn page is refused with an error.
class HeadlessSurface final : public Surface {
public:
    explicit HeadlessSurface(shell::headless::HeadlessBackend& backend) : backend_(backend) {}

    std::future<shell::PageAnswer> invoke(const std::string& window, const std::string& command, nlohmann::json args) override {
        return backend_.invoke(window, command, std::move(args));
    }
    Result<ordered_json> events(const std::string& window, std::optional<std::uint64_t> since) override {
        ordered_json events = ordered_json::array();
        shell::headless::HeadlessWindow::EventRecord record;
        // An unknown window is no error here: the record stays as it was constructed.
        if (auto headless = backend_.headless_window(window)) record = headless->event_record();
        // Events are numbered from 0 in order of delivery. With 10 delivered and the last 4 kept,
        // the oldest kept is number 6.
        const std::uint64_t first = record.delivered - record.kept.size();  // the number of the oldest kept
        for (std::size_t i = 0; i < record.kept.size(); ++i) {
            // In that example, since = 8 skips numbers 6 and 7 and returns 8 and 9.
            if (since && first + i < *since) continue;
            events.push_back({{"event", record.kept[i].event}, {"payload", record.kept[i].payload}});
        }
        // The answer's shape depends on the request: a plain array without `since`, an object with
        // it.
        if (!since) return events;
        ordered_json out = ordered_json::object();
        // Passing this back as the next `since` continues without a gap or a repeat, as long as
        // the events in between are still kept.
        out["next"] = record.delivered;
        // Counts the events asked for but no longer kept: since = 3 with the oldest at 6 gives 3.
        // The comparison comes first because the unsigned difference would wrap when `since` is
        // the larger.
        out["missed"] = *since < first ? first - *since : 0;
        out["events"] = std::move(events);
        return out;
    }
    ordered_json windows() override {
        ordered_json windows = ordered_json::array();
        for (const auto& label : backend_.created_windows()) {
            auto headless = backend_.headless_window(label);
            // A label in the list may have no window behind it; such a label is left out.
            if (!headless) continue;
            windows.push_back({{"label", label},
                               {"visible", headless->is_visible().value_or(false)},
                               {"focused", headless->is_focused().value_or(false)}});
        }
        return windows;
    }
    ordered_json tray_labels() override {
        ordered_json labels = ordered_json::array();
        if (auto tray = backend_.headless_tray("main")) {
            for (const auto& item : tray->menu().items) {
                // Entries of another kind, such as separators, have no place in the list of
                // labels.
                if (item.kind == shell::MenuItem::Kind::Item) labels.push_back(item.text);
            }
        }
        return labels;
    }
    ordered_json dialogs() override {
        ordered_json dialogs = ordered_json::array();
        for (const auto& d : backend_.dialogs()) {
            dialogs.push_back({{"id", d.id}, {"title", d.dialog.title}, {"message", d.dialog.message}, {"answered", d.answered}});
        }
        return dialogs;
    }
    bool answer_dialog(std::size_t id, bool confirmed) override { return backend_.answer_dialog(id, confirmed); }
    void request_quit() override { backend_.request_quit(); }
    Result<void> close(const std::string& window) override {
        // Checked here so that a wrong label is reported to the sender and no event is fired for
        // it.
        if (!backend_.headless_window(window)) return fail("no window labelled {}", window);
        // This delivers the request to close; what becomes of the window is up to whoever handles
        // the event.
        backend_.fire_window_event(window, shell::WindowEvent::close_requested());
        return ok();
    }
    Result<void> picture(const std::string&, const std::string&) override { return fail("the headless shell draws nothing"); }
    Result<bool> press(const std::string&, const std::string&) override { return fail("the headless shell has no page to press"); }

private:
    shell::headless::HeadlessBackend& backend_;
};

// Uses two ways to the GTK thread. on_main() serves work whose result is known when the lambda
// ends, so capturing `this` or locals is enough. post() with a shared promise serves work that
// ends in a later callback, or that may outlive the caller's wait; those lambdas capture copies
// and the backend pointer.
class DesktopSurface final : public Surface {
public:
    explicit DesktopSurface(shell::gtk::GtkBackend& backend) : backend_(backend) {}

    std::future<shell::PageAnswer> invoke(const std::string& window, const std::string& command, nlohmann::json args) override {
        // Shared between the posted lambda and the resolver's callback, since the command may be
        // answered after the lambda has returned. If every holder lets go without setting it,
        // get() throws std::future_error, which the reading loop turns into an error answer.
        auto promise = std::make_shared<std::promise<shell::PageAnswer>>();
        auto future = promise->get_future();
        // Work handed to the main thread takes the backend, never this surface: the driver (and the surface with
        // it) may be gone by the time the main loop runs it.
        auto posted = backend_.post([backend = &backend_, promise, window, command, args = std::move(args)]() mutable {
            auto shown = backend->window(window);
            auto url = shown ? shown->url() : Result<std::string>(fail("no window labelled {}", window));
            // Covers both an unknown window and a window whose address cannot be read; either way
            // the command is not delivered.
            if (!url) {
                promise->set_value(shell::PageAnswer{false, nullptr, url.error().message});
                return;
            }
            // As the page bridge does: the origin is the address the web view shows now.
            const bool local = url->starts_with(std::string{shell::kAssetScheme} + "://localhost/");
            shell::PageCall call{command, std::move(args), window, shell::PageOrigin{local, *url},
                                 shell::Resolver(command, [promise](shell::PageAnswer answer) { promise->set_value(std::move(answer)); })};
            backend->sink()->page_call(std::move(call));
        });
        if (!posted) {
            // The work was not accepted, so the caller gets a future that is ready at once and
            // holds the reason, in the same form as any refused command.
            std::promise<shell::PageAnswer> refused;
            refused.set_value(shell::PageAnswer{false, nullptr, posted.error().message});
            return refused.get_future();
        }
        return future;
    }
    Result<ordered_json> events(const std::string&, std::optional<std::uint64_t>) override {
        return fail("the desktop shell keeps no record of events");
    }
    ordered_json windows() override {
        auto shown = backend_.on_main([this]() -> Result<ordered_json> {
            ordered_json out = ordered_json::array();
            for (const auto& window : backend_.windows()) {
                out.push_back({{"label", window->label()},
                               {"visible", window->is_visible().value_or(false)},
                               {"focused", window->is_focused().value_or(false)}});
            }
            return out;
        });
        // A failed hand-over is not told apart from having no windows: both give an empty list.
        // The tray labels and dialogs do the same.
        return shown ? *shown : ordered_json::array();
    }
    ordered_json tray_labels() override {
        auto labels = backend_.on_main([this]() -> Result<ordered_json> {
            ordered_json out = ordered_json::array();
            if (auto tray = backend_.indicator_tray("main")) {
                for (const auto& item : tray->shown_items()) {
                    if (!item.separator) out.push_back(item.label);
                }
            }
            return out;
        });
        return labels ? *labels : ordered_json::array();
    }
    ordered_json dialogs() override {
        auto open = backend_.on_main([this]() -> Result<ordered_json> {
            ordered_json out = ordered_json::array();
            // This list holds the open dialogs and carries no "answered" field, unlike the
            // headless one.
            for (const auto& d : backend_.open_dialogs()) out.push_back({{"id", d.id}, {"title", d.dialog.title}, {"message", d.dialog.message}});
            return out;
        });
        return open ? *open : ordered_json::array();
    }
    bool answer_dialog(std::size_t id, bool confirmed) override {
        auto clicked = backend_.on_main([&]() -> Result<bool> { return backend_.click_dialog_button(id, confirmed); });
        // The first test is whether the click could be tried at all, the second whether it reached
        // a button; both failures give false.
        return clicked && *clicked;
    }
    // Posted without waiting, so the driver can answer the request while the main thread takes up
    // the exit.
    void request_quit() override {
        (void)backend_.post([backend = &backend_] { backend->sink()->exit_requested(); });
    }
    Result<void> close(const std::string& label) override {
        return backend_.on_main([&]() -> Result<void> {
            auto window = backend_.web_window(label);
            if (!window) return fail("no window labelled {}", label);
            GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(window->web_view()));
            // gtk_widget_get_toplevel returns the topmost widget even when that is not a window,
            // as for a web view not placed in one, so the type is tested before the cast.
            if (!GTK_IS_WINDOW(top)) return fail("the window {} has no frame to close", label);
            // Goes through the window's delete-event, as the close button does, so a handler can
            // keep the window open; destroying the widget would pass that by.
            gtk_window_close(GTK_WINDOW(top));
            return ok();
        });
    }
    Result<bool> press(const std::string& window, const std::string& text) override {
        // The page's own click handler runs, as for a click of the mouse; only a button that is shown counts.
        const std::string script = fmt::format(
            "(function () {{ var wanted = {}; var buttons = document.querySelectorAll('button');"
            " for (var i = 0; i < buttons.length; ++i) {{ var b = buttons[i];"
            " if (b.textContent.trim() === wanted && b.offsetParent !== null && !b.disabled) {{ b.click(); return true; }} }}"
            " return false; }})()",
            nlohmann::json(text).dump());
        // Shared because evaluate() reports through a callback that may come after this function
        // has given up; a late value then goes into a promise nobody reads.
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto future = done->get_future();
        auto posted = backend_.post([backend = &backend_, window, script, done] {
            auto shown = backend->web_window(window);
            if (!shown) {
                done->set_value(fail("no window labelled {}", window));
                return;
            }
            shown->evaluate(script, [done](Result<std::string> value) { done->set_value(std::move(value)); });
        });
        if (!posted) return posted.error();
        // Bounds the wait, so that a page that does not answer cannot hold up the requests behind
        // this one.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("the page of {} did not answer in 30 s", window);
        auto value = future.get();
        if (!value) return value.error();
        // The script's boolean arrives as text. Another text counts as not pressed.
        return *value == "true";
    }
    // "screen" and "tray_menu" are taken as special names first; anything else is looked up as a
    // window's label. Each path must set the promise, or the caller waits out the full 30 s.
    Result<void> picture(const std::string& what, const std::string& file) override {
        auto done = std::make_shared<std::promise<Result<void>>>();
        auto future = done->get_future();
        auto posted = backend_.post([backend = &backend_, what, file, done] {
            if (what == "screen") {
                done->set_value(backend->save_screen(file));
                return;
            }
            if (what == "tray_menu") {
                auto tray = backend->indicator_tray("main");
                // Both the tray and its menu widget are needed, since the menu is what gets popped
                // up.
                if (!tray || !tray->menu_widget()) {
                    done->set_value(fail("there is no tray menu"));
                    return;
                }
                // A menu pops up for a click: the click here is one made up on the screen's top right, where
                // an indicator host would sit.
                GtkWidget* menu = tray->menu_widget();
                GdkWindow* root = gdk_get_default_root_window();
                GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
                GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
                // gdk_event_free() drops a reference to the event's window, so the event needs one
                // of its own; without the ref the root window would lose a reference it did not
                // give.
                click->button.window = GDK_WINDOW(g_object_ref(root));
                click->button.send_event = TRUE;
                click->button.time = GDK_CURRENT_TIME;
                click->button.button = 1;
                // GTK takes from the event the device with which the menu grabs input, so a
                // made-up click must name the pointer.
                gdk_event_set_device(click, gdk_seat_get_pointer(seat));
                // On a screen 1920 wide the rectangle starts at x = 1500; on one 400 wide the
                // difference is -20 and is raised to 0. It is 24 high, standing in for a panel's
                // strip.
                const GdkRectangle corner{std::max(0, gdk_window_get_width(root) - 420), 0, 1, 24};
                // The menu's top left corner is laid on the rectangle's bottom left, so it hangs
                // down from y = 24.
                gtk_menu_popup_at_rect(GTK_MENU(menu), root, &corner, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, click);
                gdk_event_free(click);
                GtkWidget* top = menu;
                // The menu is drawn by the main loop, which runs again only after this lambda
                // returns, so the picture is put off by 700 ms. GLib owns the MenuPicture from
                // here and deletes it through the last argument when the timer's source is
                // removed.
                g_timeout_add_full(G_PRIORITY_DEFAULT, 700, &DesktopSurface::menu_drawn,
                                   new MenuPicture{backend, top, file, done},
                                   [](gpointer data) { delete static_cast<MenuPicture*>(data); });
                // The promise is still unset here; menu_drawn() sets it.
                return;
            }
            auto window = backend->web_window(what);
            if (!window) {
                done->set_value(fail("no window labelled {}", what));
                return;
            }
            // The snapshot ends in a callback, so the promise is handed on and not set here.
            window->save_snapshot(file, [done](Result<void> outcome) { done->set_value(std::move(outcome)); });
        });
        if (!posted) return posted.error();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no picture of {} in 30 s", what);
        return future.get();
    }

private:
    // Carries all that the timer needs after the posting lambda has ended, including a share of
    // the promise, which may outlast the wait in picture().
    struct MenuPicture {
        shell::gtk::GtkBackend* backend;
        GtkWidget* menu;
        std::string file;
        std::shared_ptr<std::promise<Result<void>>> done;
    };
    static gboolean menu_drawn(gpointer data) {
        auto* job = static_cast<MenuPicture*>(data);
        // The picture has to be taken before the menu is popped down below.
        job->done->set_value(job->backend->save_screen(job->file));
        if (job->menu != nullptr) gtk_menu_popdown(GTK_MENU(job->menu));
        // Makes the timer fire once. Removing the source also frees the job, so it must not be
        // deleted in this function.
        return G_SOURCE_REMOVE;
    }

    shell::gtk::GtkBackend& backend_;
};

// Turns a request object into calls on the surface, the simulated host and the driven meeting. It
// has no lock: the reading thread is its one caller and finishes each request before the next.
class Driver {
public:
    // host_ is declared before meeting_, so meeting_ is built from the member after the parameter
    // has been moved into it; reversing the fields would hand it an unset pointer.
    Driver(shell::AppHandle app, std::unique_ptr<Surface> surface, std::shared_ptr<platform::sim::Host> host)
        : app_(std::move(app)), surface_(std::move(surface)), host_(std::move(host)), meeting_(host_) {}

    // Reads "op", then the fields that operation needs, and returns at the first that is missing
    // or of the wrong type, before acting. An operation with nothing to tell answers null, so
    // success is still visible as "ok": true.
    Result<ordered_json> handle(const nlohmann::json& request) {
        auto op = text(request, "op");
        if (!op) return op.error();
        if (*op == "invoke") return invoke(request);
        // Asked before the names below, so an operation the meeting claims does not reach them.
        if (DrivenMeeting::handles(*op)) return meeting_.handle(*op, request);
        if (*op == "play") {
            auto file = text(request, "scenario");
            if (!file) return file.error();
            auto scenario = platform::sim::read_scenario_file(*file);
            // A scenario that cannot be read leaves the host as it was.
            if (!scenario) return scenario.error();
            host_->play(*scenario);
            return ordered_json(nullptr);
        }
        if (*op == "voice" || *op == "device_voice" || *op == "tone" || *op == "device_tone") return voice(*op, request);
        if (*op == "screen") {
            auto granted = request.find("granted");
            if (granted == request.end() || !granted->is_boolean()) return fail("\"granted\" must be true or false");
            host_->set_screen({.granted = granted->get<bool>()});
            return ordered_json(nullptr);
        }
        if (*op == "events") {
            auto window = text(request, "window");
            if (!window) return window.error();
            std::optional<std::uint64_t> since;
            // `since` is optional, but when given it must be a whole number of zero or more: -1
            // and 2.5 are refused rather than rounded.
            if (auto given = request.find("since"); given != request.end()) {
                if (!given->is_number_unsigned()) return fail("\"since\" must be a count");
                since = given->get<std::uint64_t>();
            }
            return surface_->events(*window, since);
        }
        if (*op == "press") {
            auto window = text(request, "window");
            if (!window) return window.error();
            auto button = text(request, "button");
            if (!button) return button.error();
            auto pressed = surface_->press(*window, *button);
            if (!pressed) return pressed.error();
            // A button that was not found is a successful answer with the value false; an error
            // means that the press could not be tried.
            return ordered_json(*pressed);
        }
        if (*op == "windows") return surface_->windows();
        if (*op == "tray") return surface_->tray_labels();
        if (*op == "dialogs") return surface_->dialogs();
        if (*op == "answer_dialog") {
            auto id = number(request, "id");
            if (!id) return id.error();
            auto confirmed = request.find("confirmed");
            // Has no default, so a dialog is not confirmed or declined by an omission.
            if (confirmed == request.end() || !confirmed->is_boolean()) return fail("\"confirmed\" must be true or false");
            return ordered_json(surface_->answer_dialog(static_cast<std::size_t>(*id), confirmed->get<bool>()));
        }
        if (*op == "picture") {
            auto what = text(request, "of");
            if (!what) return what.error();
            auto file = text(request, "file");
            if (!file) return file.error();
            // Only the error matters here: the picture itself is in the file, and the answer is
            // null.
            if (auto taken = surface_->picture(*what, *file); !taken) return taken.error();
            return ordered_json(nullptr);
        }
        if (*op == "close") {
            auto window = text(request, "window");
            if (!window) return window.error();
            if (auto closed = surface_->close(*window); !closed) return closed.error();
            return ordered_json(nullptr);
        }
        if (*op == "quit") {
            surface_->request_quit();
            return ordered_json(nullptr);
        }
        if (*op == "sleep") {
            host_->will_sleep();
            return ordered_json(nullptr);
        }
        if (*op == "power_off") {
            host_->will_power_off();
            return ordered_json(nullptr);
        }
        return fail("unknown op {}", *op);
    }

private:
    // Waits for the command's answer without a time limit, and the next request is not read until
    // it comes.
    Result<ordered_json> invoke(const nlohmann::json& request) {
        auto window = text(request, "window");
        if (!window) return window.error();
        auto command = text(request, "command");
        if (!command) return command.error();
        nlohmann::json args = nlohmann::json::object();
        // Taken as given, of whatever type; a request without "args" sends an empty object.
        if (auto given = request.find("args"); given != request.end()) args = *given;
        auto answered = surface_->invoke(*window, *command, std::move(args)).get();
        // The command's error is passed as an argument, not as the format string, so braces in it
        // are copied and not read as placeholders.
        if (!answered.ok) return fail("{}", answered.error);
        return std::move(answered.value);
    }

    // The name is taken apart: a "device_" prefix sends the sound to a device by its uid,
    // otherwise to a process by its pid, and a "tone" ending makes a tone, otherwise samples from
    // a file. So "device_tone" needs "frequency" and "uid", and "voice" needs "file" and "pid".
    // The sound is built before the target is read, and nothing is set until both are known.
    Result<ordered_json> voice(const std::string& op, const nlohmann::json& request) {
        const bool device = op.starts_with("device_");
        std::optional<platform::sim::Voice> voice;
        if (op.ends_with("tone")) {
            auto frequency = number(request, "frequency");
            if (!frequency) return frequency.error();
            voice = platform::sim::Voice::tone(*frequency);
        } else {
            auto file = text(request, "file");
            if (!file) return file.error();
            auto samples = read_samples(*file);
            if (!samples) return samples.error();
            voice = platform::sim::Voice::speech(std::move(*samples));
        }
        if (device) {
            auto uid = text(request, "uid");
            if (!uid) return uid.error();
            host_->media().set_device_voice(*uid, std::move(*voice));
        } else {
            auto pid = number(request, "pid");
            if (!pid) return pid.error();
            host_->media().set_voice(static_cast<std::int32_t>(*pid), std::move(*voice));
        }
        return ordered_json(nullptr);
    }

    shell::AppHandle app_;
    std::unique_ptr<Surface> surface_;
    std::shared_ptr<platform::sim::Host> host_;
    // Built from host_ and so declared after it; being declared last, it is also destroyed first.
    DrivenMeeting meeting_;
};

}  // namespace

// Picks the surface from the backend's real type; with neither kind it writes a diagnostic and
// starts no thread. The surface keeps a reference to the backend, which must therefore outlive the
// requests. Call it once, since each call would start another reader of the same standard input.
void drive(const shell::AppHandle& app, shell::Backend& backend, std::shared_ptr<platform::sim::Host> host) {
    std::unique_ptr<Surface> surface;
    if (auto* headless = dynamic_cast<shell::headless::HeadlessBackend*>(&backend)) {
        surface = std::make_unique<HeadlessSurface>(*headless);
    } else if (auto* desktop = dynamic_cast<shell::gtk::GtkBackend*>(&backend)) {
        surface = std::make_unique<DesktopSurface>(*desktop);
    } else {
        diagnostics::write("this shell cannot be driven");
        return;
    }
    auto driver = std::make_shared<Driver>(app, std::move(surface), std::move(host));
    // Detached, so nobody waits for it: the loop ends when standard input does, and the program
    // runs on. The lambda's share keeps the driver alive until then.
    std::thread([driver, app] {
        // Requests wait for the set-up: the main thread runs work handed to it only once that is done.
        (void)app.run_on_main_thread_and_wait([] {});
        std::string line;
        while (std::getline(std::cin, line)) {
            // Blank lines get no answer, so a sender that counts answers must not count them.
            if (line.empty()) continue;
            // Stays the answer for valid JSON that is not an object, such as [1, 2].
            Result<ordered_json> value = fail("a request is one JSON object");
            try {
                auto request = json::parse_strict(line);
                // Written out and parsed again to get a plain nlohmann::json, the type that
                // handle() takes.
                if (request && request->is_object()) value = driver->handle(nlohmann::json::parse(request->dump()));
                // A parse error replaces the general message with the parser's own.
                if (!request) value = request.error();
            } catch (const std::exception& e) {
                // An exception from a request becomes its error answer; leaving the thread's
                // function would end the whole program.
                value = fail("{}", e.what());
            }
            // dump() without an indent escapes line breaks inside strings, so the added one is the
            // sole line break and marks the answer's end.
            const std::string out = answer(std::move(value)).dump() + "\n";
            std::fwrite(out.data(), 1, out.size(), stdout);
            // Standard output is usually buffered in full when it is a pipe; without the flush a
            // sender waiting for this answer before its next request would wait forever.
            std::fflush(stdout);
        }
    }).detach();
}

}  // namespace tandrel::lib
