/*
 * Runs the Linux side of the shell on one GTK thread: it opens the display, keeps windows, trays
 * and dialogs in maps owned by that thread, answers page requests for custom schemes, and hands
 * addresses to the desktop. Calls from other threads reach those maps through on_main or the
 * queue, while lookups read copies kept under registry_mutex_, so each change to windows_ or
 * trays_ has to be followed by a refresh of its copy. A scheme request goes to the attached sink
 * with a responder, whose answer travels back to the GTK thread before WebKit sees it. Shutdown
 * takes down windows, trays and dialogs before the web context and the loop.
 */
#include "shell/gtk/gtk_backend.hpp"

#include "shell/app.hpp"
#include "shell/data_home.hpp"
#include "shell/gtk/body_input_stream.hpp"
#include "shell/gtk/indicator_tray.hpp"
#include "shell/gtk/media_relay.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/opener.hpp"

#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tandrel::shell::gtk {
namespace {

// GDK reports monitors in scaled units, so positions and sizes are multiplied by the scale factor
// to get physical pixels: a geometry of 1920 x 1080 at scale 2 becomes 3840 x 2160.
Monitor monitor_of(GdkMonitor* monitor, int index) {
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    double s = gdk_monitor_get_scale_factor(monitor);
    auto px = [s](int v) { return static_cast<std::int32_t>(v * s); };
    // The clamp comes before the cast because a negative width turned into an unsigned number
    // would be undefined or huge; here it becomes 0.
    auto size = [s](int v) { return static_cast<std::uint32_t>(std::max(0, v) * s); };
    const char* model = gdk_monitor_get_model(monitor);
    Monitor out;
    // The fallback name counts from 1 in GDK's order, so index 0 without a model is "Monitor 1",
    // wherever it ends up in the sorted list.
    out.name = model && *model ? model : fmt::format("Monitor {}", index + 1);
    out.position = {px(geometry.x), px(geometry.y)};
    out.size = {size(geometry.width), size(geometry.height)};
    out.work_area = {{px(work.x), px(work.y)}, {size(work.width), size(work.height)}};
    out.scale_factor = s;
    return out;
}

}  // namespace

// Each failure after the constructor destroys the half-built backend through its unique_ptr, so
// the destructor must cope with fields that are still unset, such as an empty icon_dir_.
Result<std::unique_ptr<GtkBackend>> GtkBackend::create(Options options) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return fail("there is no display to open");
    if (!gtk_init_check(nullptr, nullptr)) return fail("could not open the display");
    auto backend = std::unique_ptr<GtkBackend>(new GtkBackend(std::move(options)));
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/tandrel-icons-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return fail("could not create a folder for the tray icons");
    backend->icon_dir_ = folder;
    auto relay = MediaRelay::start(*backend);
    if (!relay) {
        // Pages still work; only media elements cannot play from the shell's own schemes.
        diagnostics::write(fmt::format("{}", relay.error()));
    } else {
        backend->relay_ = std::move(*relay);
    }
    return backend;
}

// The loop is given no context of its own and so uses GLib's default one, the same that pump_until
// steps. Both ways of running therefore serve the same events.
GtkBackend::GtkBackend(Options options) : options_(std::move(options)) {
    context_ = webkit_web_context_new();
    loop_ = g_main_loop_new(nullptr, FALSE);
}

// The order matters. Held answers go first, while their requests can still be finished, then the
// windows that use the web context. The queue ends before the answer thread is stopped, so that a
// dialog answer waiting in on_main gets an error rather than holding up the stop. The context and
// the loop are dropped after their users, and the icon folder goes last.
GtkBackend::~GtkBackend() {
    if (is_main_thread()) release_held_answers();
    release_all();
    queue_->end();
    stop_services();
    relay_.reset();
    if (context_) g_object_unref(context_);
    if (loop_) g_main_loop_unref(loop_);
    std::error_code ignored;
    if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ignored);
}

// The dialog answers already given run to their end before the application's states go.
void GtkBackend::stop_services() {
    answers_.stop();
}

// The sink is borrowed, not owned. While it is null, scheme requests end with an error and tray
// menu clicks are dropped.
void GtkBackend::attach(BackendSink* sink) { sink_ = sink; }

void GtkBackend::register_uri_scheme(const std::string& scheme) {
    // The set doubles as the guard against registering a scheme twice with WebKit, and as the list
    // that serves_scheme and media_script read.
    if (!schemes_.insert(scheme).second) return;
    // WebKit keeps the bare pointer to this backend as callback data, so the backend has to
    // outlive the requests that the context delivers.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
    // Pages of the service's https origin load recordings from these schemes (a <video> element), and
    // the embedded pages are served through one; both must count as secure, and answer cross-origin loads.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool GtkBackend::serves_scheme(const std::string& scheme) const { return schemes_.contains(scheme); }

std::string GtkBackend::media_script(const std::string& window) const {
    if (!relay_) return {};
    return relay_->page_script(window, schemes_);
}

// ---- the loop ----

Result<void> GtkBackend::post(std::function<void()> work) { return queue_->post(std::move(work)); }

// Claims the queue for the calling thread, then posts on_ready instead of calling it, so that it
// runs with the loop already turning and may itself call stop_loop.
void GtkBackend::run_loop(const std::function<void()>& on_ready) {
    queue_->claim();
    (void)post([on_ready] {
        if (on_ready) on_ready();
    });
    // Quitting a GLib loop that is not running yet has no lasting effect, so a stop that came
    // earlier is read from the queue; without this test the loop would start and stay.
    if (!queue_->ended()) g_main_loop_run(loop_);
    queue_->end();
    // restart() merely stores the arguments. The new process is started here, once the loop is
    // over, so a restart also needs stop_loop, and a loop stepped with pump_until does not perform
    // it.
    if (restart_with_) {
        auto started = own_program_ ? spawn_detached(*own_program_, *restart_with_) : Result<void>(own_program_.error());
        if (!started) diagnostics::write(fmt::format("could not restart: {}", started.error()));
    }
}

Result<void> GtkBackend::begin() {
    queue_->claim();
    return ok();
}

void GtkBackend::stop_loop() {
    // Ending the queue first records the stop for run_loop and pump_until, which look at the queue
    // and not at the GLib loop.
    queue_->end();
    g_main_loop_quit(loop_);
}

bool GtkBackend::stopped() const { return queue_->ended(); }

bool GtkBackend::is_main_thread() const { return queue_->is_main_thread(); }

// Handles the ready events one at a time and asks `done` after each, so it returns as soon as the
// condition holds and leaves later events for the next call.
bool GtkBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    GMainContext* context = g_main_context_default();
    for (;;) {
        while (g_main_context_iteration(context, FALSE)) {
            if (done()) return true;
        }
        // Asked again because `done` may depend on another thread or hold from the start, with no
        // event to handle. It comes before the deadline test, so a condition met just as the time
        // runs out still counts as success.
        if (done()) return true;
        if (stopped() || std::chrono::steady_clock::now() >= deadline) return false;
        // Nothing is ready: wait briefly for the window system, the web processes or another thread.
        g_usleep(2000);
    }
}

// ---- places and monitors ----

Result<std::filesystem::path> GtkBackend::data_home() const {
    if (options_.data_home) return *options_.data_home;
    return xdg_data_home();
}

// Without a display the list is empty, and where GDK names no primary monitor its own order stays.
// With monitors 0 and 1 and 1 as primary, the result is 1, 0.
std::vector<Monitor> GtkBackend::monitors() const {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        // The primary monitor first, as the shell's callers expect.
        if (monitor == primary) {
            out.insert(out.begin(), monitor_of(monitor, i));
        } else {
            out.push_back(monitor_of(monitor, i));
        }
    }
    return out;
}

// Relies on monitors() putting the primary one first. Having no monitor is a success with an empty
// optional; an error means that the GTK thread could not be asked. The const_cast is there because
// on_main is not const.
Result<std::optional<Monitor>> GtkBackend::primary_monitor() const {
    return const_cast<GtkBackend*>(this)->on_main([this]() -> Result<std::optional<Monitor>> {
        auto all = monitors();
        if (all.empty()) return std::optional<Monitor>{};
        return std::optional<Monitor>{all.front()};
    });
}

Result<std::vector<Monitor>> GtkBackend::available_monitors() const {
    return const_cast<GtkBackend*>(this)->on_main([this]() -> Result<std::vector<Monitor>> { return monitors(); });
}

// Right and bottom edges are exclusive, so neighbouring monitors do not both claim a point: with
// one at x 0 and width 1920, x 1919 is inside and x 1920 belongs to the next.
std::optional<Monitor> GtkBackend::monitor_at_point(PhysicalPosition p) const {
    auto all = monitors();
    for (const auto& m : all) {
        // The 64-bit sum keeps negative positions signed: a monitor at x -1920 with width 1920
        // ends at 0, so x -1 is inside.
        if (p.x >= m.position.x && p.x < m.position.x + static_cast<std::int64_t>(m.size.width) && p.y >= m.position.y &&
            p.y < m.position.y + static_cast<std::int64_t>(m.size.height)) {
            return m;
        }
    }
    return std::nullopt;
}

// ---- windows ----

Result<std::shared_ptr<Window>> GtkBackend::create_window(WindowOptions options) {
    // Capturing `options` by reference works because on_main returns after the work has run or
    // been dropped. Checking the label and adding the window in one piece of main-thread work
    // keeps two callers from both taking the same label.
    return on_main([this, &options]() -> Result<std::shared_ptr<Window>> {
        if (windows_.contains(options.label)) return fail("a window labelled {} exists already", options.label);
        auto window = std::make_shared<WebWindow>(*this, std::move(options));
        auto built = window->build();
        // A window that fails to build has not been entered in either map, so its label stays free
        // for another attempt.
        if (!built) return built.error();
        windows_.emplace(window->label(), window);
        {
            std::lock_guard lock(registry_mutex_);
            window_index_ = windows_;
        }
        return std::shared_ptr<Window>(window);
    });
}

std::shared_ptr<Window> GtkBackend::window(std::string_view label) const { return web_window(label); }

// Reads the copy, not windows_, so the lock is enough on any thread. The returned pointer keeps
// the window object alive even if it is forgotten meanwhile.
std::shared_ptr<WebWindow> GtkBackend::web_window(std::string_view label) const {
    std::lock_guard lock(registry_mutex_);
    auto found = window_index_.find(label);
    return found == window_index_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> GtkBackend::windows() const {
    std::lock_guard lock(registry_mutex_);
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& [label, window] : window_index_) out.push_back(window);
    return out;
}

void GtkBackend::forget_window(const std::string& label) {
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // the window's destructor runs with the mutex free and may look windows up. It also keeps
    // `label` valid should the caller have passed the window's own string.
    std::shared_ptr<WebWindow> dropped;
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    dropped = found->second;
    windows_.erase(found);
    std::lock_guard lock(registry_mutex_);
    window_index_ = windows_;
}

// ---- custom schemes ----

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, void* data) {
    static_cast<GtkBackend*>(data)->serve_scheme_request(request);
}

// Copies what the sink needs out of the WebKit request, then passes it on with a responder that
// can be called later and from another thread.
void GtkBackend::serve_scheme_request(WebKitURISchemeRequest* request) {
    UriRequest out;
    const gchar* scheme = webkit_uri_scheme_request_get_scheme(request);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    out.url = uri ? uri : "";
    out.method = method ? method : "GET";
    if (path) {
        // The path is decoded, so "/a%20b" becomes "/a b". GLib returns null for a malformed
        // escape, and then the raw path is used.
        gchar* decoded = g_uri_unescape_string(path, nullptr);
        out.path = decoded ? decoded : path;
        g_free(decoded);
    }
    // Whatever form the address had, the sink gets a path that starts with a slash; an empty one
    // becomes "/".
    if (out.path.empty() || out.path.front() != '/') out.path.insert(out.path.begin(), '/');
    if (GUri* parsed = g_uri_parse(out.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        if (const gchar* query = g_uri_get_query(parsed)) out.query = query;
        g_uri_unref(parsed);
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) out.headers.emplace_back(name, value);
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        if (const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "tandrel-window"))) {
            out.window = label;
        }
    }
    if (!sink_ || !scheme) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The answer may come long after this callback returns, so the request is kept alive here. The
    // matching unref is at the end of `finish`, which must therefore run once per request.
    g_object_ref(request);
    std::shared_ptr<MainQueue> queue = queue_;
    // The queue is captured as a shared pointer because the responder can outlive the backend. It
    // is asked before anything behind `this` is touched, and hold_ and held_ are used on the main
    // thread alone.
    UriResponder responder([this, queue, request, url = out.url](UriResponse response) {
        auto finish = [request, response = std::move(response)]() mutable {
            ResponseBody body = take_body(response);
            GInputStream* stream = body.stream;
            WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.length));
            webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : response.headers) {
                // WebKit takes the content type through a separate call, so the header is both set
                // there and kept in the list.
                if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                    webkit_uri_scheme_response_set_content_type(answer, value.c_str());
                }
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
            // The response takes over the header list, so it is not freed here, unlike the answer
            // and the stream, whose references are dropped below.
            webkit_uri_scheme_response_set_http_headers(answer, headers);
            webkit_uri_scheme_request_finish_with_response(request, answer);
            g_object_unref(answer);
            g_object_unref(stream);
            g_object_unref(request);
        };
        auto hand_over = [this, url, finish = std::move(finish)]() mutable {
            if (hold_ && hold_(url)) {
                held_.push_back(std::move(finish));
            } else {
                finish();
            }
        };
        // On the main thread the answer is handed over at once, without another turn of the loop;
        // from other threads it goes through the queue.
        if (queue->is_main_thread() && !queue->ended()) {
            hand_over();
        } else if (!queue->post(std::move(hand_over))) {
            // The loop has ended: nobody reads the answer any more.
        }
    });
    sink_->uri_request(scheme, std::move(out), std::move(responder));
}

void GtkBackend::hold_answers(std::function<bool(const std::string& url)> hold) { hold_ = std::move(hold); }

void GtkBackend::release_held_answers() {
    // Both members are emptied before the first answer runs, so a request set off by one of them
    // is not held again and cannot change the list being walked.
    hold_ = nullptr;
    auto held = std::exchange(held_, {});
    for (auto& finish : held) finish();
}

// ---- trays ----

Result<std::shared_ptr<TrayIcon>> GtkBackend::create_tray(TrayOptions options) {
    // Follows create_window: the id is checked and taken on the main thread, then the copy for
    // other threads is renewed under the lock.
    return on_main([this, &options]() -> Result<std::shared_ptr<TrayIcon>> {
        if (trays_.contains(options.id)) return fail("a tray icon with the id {} exists already", options.id);
        auto tray = std::make_shared<IndicatorTray>(*this, std::move(options), icon_dir_);
        trays_.emplace(tray->id(), tray);
        {
            std::lock_guard lock(registry_mutex_);
            tray_index_ = trays_;
        }
        return std::shared_ptr<TrayIcon>(tray);
    });
}

std::shared_ptr<TrayIcon> GtkBackend::tray(std::string_view id) const { return indicator_tray(id); }

std::shared_ptr<IndicatorTray> GtkBackend::indicator_tray(std::string_view id) const {
    std::lock_guard lock(registry_mutex_);
    auto found = tray_index_.find(id);
    return found == tray_index_.end() ? nullptr : found->second;
}

// ---- dialogs ----

namespace {

// Carries the number of the dialog instead of a pointer to its entry, so a late response for an
// erased entry is simply not found.
struct DialogLink {
    GtkBackend* backend;
    std::size_t id;
};

}  // namespace

Result<void> GtkBackend::show_message(MessageDialog dialog, DialogAnswer answer) {
    return on_main([this, &dialog, &answer]() -> Result<void> {
        GtkMessageType type = dialog.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                              : dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                   : GTK_MESSAGE_INFO;
        // Custom labels are used when both are given; otherwise GTK's own OK button is the single
        // one.
        bool two = dialog.ok_label && dialog.cancel_label;
        // The message goes through "%s" so that a percent sign in it is shown and not read as a
        // format.
        GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                                   two ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        if (two) {
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label->c_str(), GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
        }
        std::size_t id = next_dialog_++;
        auto* link = new DialogLink{this, id};
        g_signal_connect_data(
            widget, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                auto* which = static_cast<DialogLink*>(data);
                GtkBackend* self = which->backend;
                // The entry is removed before the widget is destroyed, so one dialog gives at most
                // one answer. The backend pointer was copied out of the link above because
                // destroying the widget disconnects the handler and can free the link.
                auto found = self->dialogs_.find(which->id);
                if (found == self->dialogs_.end()) return;
                DialogAnswer answer = std::move(found->second.answer);
                self->dialogs_.erase(found);
                gtk_widget_destroy(GTK_WIDGET(shown));
                // Closing the window by its frame sends a different response and so counts as
                // false, also for a dialog with a single button.
                bool confirmed = response == GTK_RESPONSE_OK;
                // The answer is passed to answers_ instead of being called inside the GTK signal
                // handler.
                self->answers_.post([answer = std::move(answer), confirmed] {
                    if (answer) answer(confirmed);
                });
            }),
            link, [](gpointer data, GClosure*) { delete static_cast<DialogLink*>(data); }, GConnectFlags{});
        dialogs_.emplace(id, Shown{std::move(dialog), widget, std::move(answer)});
        gtk_widget_show_all(widget);
        gtk_window_present(GTK_WINDOW(widget));
        return ok();
    });
}

std::vector<OpenDialog> GtkBackend::open_dialogs() const {
    std::vector<OpenDialog> out;
    for (const auto& [id, shown] : dialogs_) out.push_back(OpenDialog{id, shown.dialog});
    return out;
}

bool GtkBackend::click_dialog_button(std::size_t id, bool confirm) {
    auto found = dialogs_.find(id);
    if (found == dialogs_.end()) return false;
    bool two = found->second.dialog.ok_label && found->second.dialog.cancel_label;
    // A dialog with one button has no cancel response, so `confirm` is ignored there: passing
    // false still clicks OK and the dialog answers true.
    GtkResponseType response = confirm || !two ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(found->second.widget), response);
    if (!button) return false;
    // The click runs the response handler before it returns, which erases the entry, so `found`
    // must not be used after this.
    gtk_button_clicked(GTK_BUTTON(button));
    return true;
}

// Must run on the GTK thread, as it calls GDK directly without on_main. The picture is released
// before the result is looked at, so both outcomes free it.
Result<void> GtkBackend::save_screen(const std::filesystem::path& png) const {
    GdkWindow* root = gdk_get_default_root_window();
    if (!root) return fail("could not take a picture of the screen: there is no screen");
    int width = gdk_window_get_width(root);
    int height = gdk_window_get_height(root);
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    if (!picture) return fail("could not take a picture of the screen");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(picture, png.c_str(), "png", &error, nullptr);
    g_object_unref(picture);
    if (!saved) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail("could not write {}: {}", png.string(), why);
    }
    return ok();
}

// ---- the opener ----

namespace {

Result<void> launch_default(const std::string& uri) {
    GError* error = nullptr;
    // GIO looks the handler up in the desktop's own associations and starts it with the address as one
    // argument; no command line is ever built from it.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string why = error ? error->message : "no application handles it";
        if (error) g_error_free(error);
        return fail("could not open {}: {}", uri, why);
    }
    return ok();
}

}  // namespace

Result<void> GtkBackend::open_url(const std::string& url) { return launch_default(url); }

Result<void> GtkBackend::open_path(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string address = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    if (address.empty()) return fail("could not open {}", path.string());
    return launch_default(address);
}

// ---- the end ----

void GtkBackend::restart(std::vector<std::string> argv) { restart_with_ = std::move(argv); }

// Can be called more than once: a second run on the main thread finds empty maps.
void GtkBackend::release_all() {
    if (!is_main_thread()) {
        // GTK objects may only go on their own thread; wait for it to release them.
        auto done = on_main([this]() -> Result<void> {
            release_all();
            return ok();
        });
        (void)done;
        return;
    }
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
    std::map<std::string, std::shared_ptr<IndicatorTray>, std::less<>> trays;
    // The maps are emptied into locals first, so a forget_window call during destruction finds
    // nothing and cannot disturb the loops below. The lock is given up before those loops because
    // lookups take the same mutex.
    windows.swap(windows_);
    trays.swap(trays_);
    {
        std::lock_guard lock(registry_mutex_);
        window_index_.clear();
        tray_index_.clear();
    }
    for (auto& [label, window] : windows) window->destroy();
    for (auto& [id, tray] : trays) tray->release();
    auto dialogs = std::move(dialogs_);
    dialogs_.clear();
    for (auto& [id, shown] : dialogs) {
        // The response handlers are disconnected first so that tearing a dialog down does not
        // count as an answer; the callbacks of unanswered dialogs are dropped uncalled.
        if (shown.widget) {
            g_signal_handlers_disconnect_matched(shown.widget, G_SIGNAL_MATCH_ID,
                                                 g_signal_lookup("response", GTK_TYPE_DIALOG), 0, nullptr, nullptr,
                                                 nullptr);
            gtk_widget_destroy(shown.widget);
        }
    }
    queue_->end();
}

}  // namespace tandrel::shell::gtk
