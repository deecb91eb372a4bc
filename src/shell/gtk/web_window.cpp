/*
 * Runs one GTK window with a WebKit view in it, and carries calls between its page and the shell.
 * Queries and changes mostly hop to the main thread through the backend; GTK and WebKit signals
 * arrive there and are handed on to the window's methods. A load passes from load_started through
 * route_load to load_committed, which gives the new document its key, tag, origin and generation.
 * page_message checks that key and hands the call to the backend's sink, whose resolver settles it
 * through answer_page while the same generation is there. Closing disconnects the signals before
 * the widget is destroyed.
 */
#include "shell/gtk/web_window.hpp"

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/gtk/secret.hpp"

#include <boost/url/parse.hpp>
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <exception>

namespace tandrel::shell::gtk {
namespace {

// Leading slashes are stripped so that the join puts exactly one between origin and path:
// //app/index.html becomes app/index.html, and an empty path gives the origin with a bare slash.
std::string page_address(const PageSource& page) {
    if (const auto* remote = std::get_if<RemotePage>(&page)) return remote->url;
    std::string path = std::get<EmbeddedPage>(page).path;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return fmt::format("{}/{}", kAssetOrigin, path);
}

// The raw host text is compared, so a percent-encoded spelling of localhost is not local; an
// address that does not parse stays non-local with its text kept.
PageOrigin origin_of(const std::string& address) {
    PageOrigin origin{false, address};
    auto parsed = boost::urls::parse_uri(address);
    origin.local = parsed && parsed->scheme() == kAssetScheme && parsed->encoded_host() == "localhost";
    return origin;
}

std::int32_t to_physical(int logical, double scale) { return static_cast<std::int32_t>(std::lround(logical * scale)); }
// A negative size is raised to 0 first, since the cast to unsigned would turn it into a huge
// number.
std::uint32_t to_physical_size(int logical, double scale) {
    return static_cast<std::uint32_t>(std::lround(std::max(0, logical) * scale));
}

// The signals carry the bare window pointer and hold no reference; disconnect() finds its
// connections by that same pointer.
WebWindow* self_of(gpointer data) { return static_cast<WebWindow*>(data); }

// ---- GTK and WebKit signals, each handed to the window ----

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge posts JSON text, so an object or number posted straight to the handler is dropped
    // without a reply.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    self_of(data)->page_message(message);
}

// A new window is asked for only on the user's own gesture (a click, a key); a page's script alone opens
// nothing, neither here nor in the system browser.
void new_window(WebKitNavigationAction* action, gpointer data) {
    if (!webkit_navigation_action_is_user_gesture(action)) return;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    self_of(data)->decide_new_window(uri ? uri : "");
}

// WebKit tells which frame a load is for only once its answer has come: a navigation goes on, and the main
// frame's is asked about with each answer before it commits (or with its failure, when none comes); a
// sub-frame loads as its page asks. A redirect brings no answer decision of its own: it is asked about when
// WebKit asks whether to follow it, before the next address is requested.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    // TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default,
    // which lets the load go on.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        new_window(webkit_navigation_policy_decision_get_navigation_action(navigation), data);
        // Ignored even when the address is allowed, because decide_new_window then loads it into
        // this view itself.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        if (!action || !webkit_navigation_action_is_redirect(action)) return FALSE;
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const gchar* target = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (self_of(data)->route_redirect(target ? target : "")) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (self_of(data)->route_load(uri ? uri : "")) return FALSE;
    // Ignoring the response makes the load fail, and load_failed then finds the refusal in
    // routed_.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A script's window opening arrives here rather than as a policy decision. No second web view is ever made:
// an allowed address is loaded into this one instead.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    new_window(action, data);
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) self_of(data)->load_started();
    if (event == WEBKIT_LOAD_COMMITTED) self_of(data)->load_committed();
}

// A main-frame load that fails before its answer came (no such host, say) is asked about all the same,
// unless it was given up for another; a refused one ends without an error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    const bool given_up = error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    // The result is turned round: load_failed says true to let WebKit show its error, while the
    // signal wants TRUE to stop it.
    return self_of(data)->load_failed(event != WEBKIT_LOAD_COMMITTED, given_up, uri ? uri : "") ? FALSE : TRUE;
}

// TRUE keeps GTK from destroying the window by itself, so request_close can let a handler prevent
// the closing.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    self_of(data)->request_close();
    return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    self_of(data)->configured();
    return FALSE;
}

void on_active(GObject*, GParamSpec*, gpointer data) { self_of(data)->activity_changed(); }
void on_scale(GObject*, GParamSpec*, gpointer data) { self_of(data)->scale_changed(); }

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    self_of(data)->window_state_changed(event->new_window_state);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) { self_of(data)->widget_destroyed(); }

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes back the pair that save_snapshot allocated, so it is freed on every way out; both
    // types must stay the same.
    std::unique_ptr<std::pair<std::filesystem::path, std::function<void(Result<void>)>>> job(
        static_cast<std::pair<std::filesystem::path, std::function<void(Result<void>)>>*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    Result<void> outcome = ok();
    if (!surface) {
        outcome = fail("could not take a snapshot of the page: {}", error ? error->message : "no picture");
        if (error) g_error_free(error);
    } else {
        if (cairo_surface_write_to_png(surface, job->first.c_str()) != CAIRO_STATUS_SUCCESS) {
            outcome = fail("could not write {}", job->first.string());
        }
        cairo_surface_destroy(surface);
    }
    if (job->second) job->second(std::move(outcome));
}

using EvalDone = std::function<void(Result<std::string>)>;

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalDone> done(static_cast<EvalDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    Result<std::string> outcome = fail("no value");
    if (!value) {
        outcome = fail("the script failed: {}", error ? error->message : "no value");
        if (error) g_error_free(error);
    } else {
        // The value is passed on as JSON text: 1 + 1 gives 2, and a string keeps its quotes.
        // Undefined has no JSON form and is reported as null, so a script without a result still
        // succeeds.
        gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        outcome = std::string(text ? text : "null");
        g_free(text);
        g_object_unref(value);
    }
    if (*done) (*done)(std::move(outcome));
}

}  // namespace

// label_ copies from the parameter and always_on_top_ reads the member, because the parameter is
// moved into options_ between them; the members must be declared in that order. No widget exists
// until build().
WebWindow::WebWindow(GtkBackend& backend, WindowOptions options)
    : backend_(backend), label_(options.label), options_(std::move(options)), always_on_top_(options_.always_on_top) {}

WebWindow::~WebWindow() {
    // The last reference may go on any thread; GTK widgets are only touched on the main one.
    if (window_ && backend_.is_main_thread()) {
        GtkWidget* widget = window_;
        disconnect();
        gtk_widget_destroy(widget);
    }
}

// Removes the handlers connected with this window as their data, then forgets the widgets. The
// content manager is reached through the view, so it comes before view_ is cleared. A second call
// finds nulls and does nothing.
void WebWindow::disconnect() {
    if (view_) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
        g_signal_handlers_disconnect_by_data(view_, this);
    }
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    window_ = nullptr;
    view_ = nullptr;
    content_ = nullptr;
}

// Prepares the document that will load next. Its fresh key and tag wait in next_key_ and
// next_tag_, while the document on show keeps key_ and tag_ until load_committed swaps them. It
// runs before the first load and again at each commit.
void WebWindow::install_scripts() {
    if (!content_) return;
    next_key_ = random_secret();
    next_tag_ = random_secret();
    // Without this the earlier bridge script would run as well, with a key that is already spent.
    webkit_user_content_manager_remove_all_scripts(content_);
    auto add_script = [this](const std::string& source) {
        // Injected into the top frame alone, so a sub-frame gets neither bridge nor key, and
        // before the page's own scripts can run.
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    };
    // The bridge goes in first, so the media and init scripts find it in place.
    add_script(bridge_script(next_key_, next_tag_));
    if (auto media = backend_.media_script(label_); !media.empty()) add_script(media);
    for (const auto& script : options_.init_scripts) add_script(script);
}

Result<void> WebWindow::build() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler)) {
        g_object_unref(content);
        return fail("could not create the window {}: the page bridge cannot be registered", label_);
    }
    // The part after the colons must be the same name as kMessageHandler, or no message arrives.
    g_signal_connect(content, "script-message-received::tandrel", G_CALLBACK(on_message), this);
    content_ = content;
    install_scripts();

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                         "user-content-manager", content, nullptr));
    // The view holds the manager from here on; content_ is a borrowed pointer, good for as long as
    // the view lives.
    g_object_unref(content);
    g_object_set_data_full(G_OBJECT(view_), "tandrel-window", g_strdup(label_.c_str()), g_free);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A page brought back from the cache would keep the key of a document that is gone, and lose its
    // subscriptions: going back loads the page again.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, options_.title.c_str());
    gtk_window_set_decorated(win, options_.decorations);
    gtk_window_set_resizable(win, options_.resizable);
    gtk_window_set_keep_above(win, options_.always_on_top);
    if (options_.visible_on_all_workspaces) {
        gtk_window_stick(win);
        sticky_ = true;
    }
    if (!options_.focusable) {
        gtk_window_set_accept_focus(win, FALSE);
        gtk_window_set_focus_on_map(win, FALSE);
    }
    if (!options_.focused) gtk_window_set_focus_on_map(win, FALSE);
    if (options_.transparent) {
        // See-through needs all three: a visual with an alpha channel, a window whose background
        // GTK leaves to the application, and a clear page background. The visual has to be chosen
        // before the window is realized.
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    LogicalSize size = options_.inner_size.value_or(LogicalSize{800, 600});
    gtk_window_set_default_size(win, static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
    if (options_.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(std::lround(options_.min_inner_size->width));
        geometry.min_height = static_cast<int>(std::lround(options_.min_inner_size->height));
        gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options_.position) {
        double s = 1.0;
        if (auto monitor = backend_.monitor_at_point(*options_.position)) s = monitor->scale_factor;
        gtk_window_move(win, static_cast<int>(std::lround(options_.position->x / s)),
                        static_cast<int>(std::lround(options_.position->y / s)));
    } else if (options_.center) {
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    last_scale_ = gtk_widget_get_scale_factor(window_);

    webkit_web_view_load_uri(view_, page_address(options_.page).c_str());
    // Shown even when the window stays hidden: show() later shows the window alone, and an unshown
    // view would leave it empty.
    gtk_widget_show(GTK_WIDGET(view_));
    if (options_.visible) {
        gtk_widget_show(window_);
        if (options_.focused && options_.focusable) gtk_window_present(win);
    }
    return ok();
}

// Asked inside the main-thread lambda and not before the hop, since the window may be closed while
// the call waits its turn.
Result<void> WebWindow::need_alive() const {
    if (!alive()) return fail("the window {} is closed", label_);
    return ok();
}

double WebWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

// ---- queries ----

Result<bool> WebWindow::is_visible() const {
    // on_main hands back the lambda's result, so a caller on another thread waits for it. A closed
    // window answers false here, not an error.
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<bool> { return alive() && gtk_widget_get_visible(window_); });
}

Result<bool> WebWindow::is_focused() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<bool> { return alive() && gtk_window_is_active(GTK_WINDOW(window_)); });
}

Result<bool> WebWindow::is_minimized() const {
    // GTK 3 has no getter for this, so it is read from the bits that window_state_changed last
    // stored.
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<bool> { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

Result<bool> WebWindow::is_maximized() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<bool> { return alive() && gtk_window_is_maximized(GTK_WINDOW(window_)); });
}

Result<bool> WebWindow::is_fullscreen() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<bool> { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

Result<bool> WebWindow::is_decorated() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<bool> {
        if (!alive()) return options_.decorations;
        return gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE;
    });
}

Result<bool> WebWindow::is_resizable() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<bool> {
        if (!alive()) return options_.resizable;
        return gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE;
    });
}

Result<bool> WebWindow::is_always_on_top() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<bool> { return always_on_top_; });
}

Result<std::string> WebWindow::title() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<std::string> {
        if (!alive()) return options_.title;
        const gchar* text = gtk_window_get_title(GTK_WINDOW(window_));
        return std::string(text ? text : "");
    });
}

Result<double> WebWindow::scale_factor() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<double> { return scale(); });
}

Result<PhysicalPosition> WebWindow::inner_position() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<PhysicalPosition> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now.error();
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk) return fail("the window {} is not on screen", label_);
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        double s = scale();
        return PhysicalPosition{to_physical(x, s), to_physical(y, s)};
    });
}

Result<PhysicalPosition> WebWindow::outer_position() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<PhysicalPosition> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now.error();
        GdkWindow* gdk = gtk_widget_get_window(window_);
        double s = scale();
        // Before the widget is realized, GTK's own idea of the position stands in, so this
        // succeeds where inner_position() fails.
        if (!gdk) {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
            return PhysicalPosition{to_physical(x, s), to_physical(y, s)};
        }
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return PhysicalPosition{to_physical(frame.x, s), to_physical(frame.y, s)};
    });
}

Result<PhysicalSize> WebWindow::inner_size() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<PhysicalSize> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now.error();
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        double s = scale();
        return PhysicalSize{to_physical_size(width, s), to_physical_size(height, s)};
    });
}

Result<PhysicalSize> WebWindow::outer_size() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<PhysicalSize> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now.error();
        GdkWindow* gdk = gtk_widget_get_window(window_);
        double s = scale();
        if (!gdk) {
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
            return PhysicalSize{to_physical_size(width, s), to_physical_size(height, s)};
        }
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return PhysicalSize{to_physical_size(frame.width, s), to_physical_size(frame.height, s)};
    });
}

Result<std::optional<LogicalSize>> WebWindow::min_inner_size() const {
    return const_cast<GtkBackend&>(backend_).on_main(
        [this]() -> Result<std::optional<LogicalSize>> { return options_.min_inner_size; });
}

Result<std::optional<Monitor>> WebWindow::current_monitor() const {
    // The monitor is the one under the outer top-left corner, even when more of the window lies on
    // another; a closed window's error is passed on.
    auto position = outer_position();
    if (!position) return position.error();
    return backend_.monitor_at_point(*position);
}

// ---- changes ----

Result<void> WebWindow::show() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        gtk_widget_show(window_);
        return ok();
    });
}

Result<void> WebWindow::hide() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        gtk_widget_hide(window_);
        return ok();
    });
}

Result<void> WebWindow::set_focus() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        if (!options_.focusable || panel_) return ok();
        gtk_window_present(GTK_WINDOW(window_));
        return ok();
    });
}

Result<void> WebWindow::minimize() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        // A request to the window manager: is_minimized() changes when the state event comes back,
        // not when this returns.
        gtk_window_iconify(GTK_WINDOW(window_));
        return ok();
    });
}

Result<void> WebWindow::unminimize() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        gtk_window_deiconify(GTK_WINDOW(window_));
        return ok();
    });
}

Result<void> WebWindow::maximize() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        gtk_window_maximize(GTK_WINDOW(window_));
        return ok();
    });
}

Result<void> WebWindow::unmaximize() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        gtk_window_unmaximize(GTK_WINDOW(window_));
        return ok();
    });
}

Result<void> WebWindow::set_fullscreen(bool fullscreen) {
    return backend_.on_main([this, fullscreen]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        if (fullscreen) {
            gtk_window_fullscreen(GTK_WINDOW(window_));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(window_));
        }
        return ok();
    });
}

Result<void> WebWindow::set_title(std::string title) {
    // The title is captured by reference, which holds because on_main finishes the lambda before
    // it returns.
    return backend_.on_main([this, &title]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        return ok();
    });
}

Result<void> WebWindow::set_inner_size(LogicalSize size) {
    return backend_.on_main([this, size]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        // GTK refuses sizes below 1, so a width of 0.4, which rounds to 0, is raised to 1.
        gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(std::lround(size.width))),
                          std::max(1, static_cast<int>(std::lround(size.height))));
        return ok();
    });
}

Result<void> WebWindow::set_min_inner_size(std::optional<LogicalSize> size) {
    return backend_.on_main([this, size]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        options_.min_inner_size = size;
        GdkGeometry geometry{};
        // With no size the geometry stays zeroed, and applying it with the same mask replaces the
        // earlier minimum by none.
        if (size) {
            geometry.min_width = static_cast<int>(std::lround(size->width));
            geometry.min_height = static_cast<int>(std::lround(size->height));
        }
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        return ok();
    });
}

Result<void> WebWindow::set_outer_position(PhysicalPosition position) {
    return backend_.on_main([this, position]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        // Physical pixels of the monitor under the point, in GTK's units of that monitor.
        double s = scale();
        if (auto monitor = backend_.monitor_at_point(position)) s = monitor->scale_factor;
        // With a monitor at scale 2, x = 3001 gives 1500.5 and is rounded to 1501. Where no
        // monitor is under the point, the window's present scale is used.
        gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(position.x / s)),
                        static_cast<int>(std::lround(position.y / s)));
        return ok();
    });
}

Result<void> WebWindow::set_always_on_top(bool on_top) {
    return backend_.on_main([this, on_top]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        always_on_top_ = on_top;
        gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
        return ok();
    });
}

Result<void> WebWindow::make_floating_panel() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        GtkWindow* win = GTK_WINDOW(window_);
        panel_ = true;
        // Both fields mirror hints that GTK 3 cannot read back; is_always_on_top() and
        // panel_flags() rely on them.
        always_on_top_ = true;
        sticky_ = true;
        gtk_window_set_keep_above(win, TRUE);
        gtk_window_set_accept_focus(win, FALSE);
        gtk_window_set_focus_on_map(win, FALSE);
        gtk_window_set_skip_taskbar_hint(win, TRUE);
        gtk_window_set_skip_pager_hint(win, TRUE);
        gtk_window_stick(win);
        return ok();
    });
}

Result<void> WebWindow::set_focusable(bool focusable) {
    return backend_.on_main([this, focusable]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        options_.focusable = focusable;
        gtk_window_set_accept_focus(GTK_WINDOW(window_), focusable);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), focusable);
        return ok();
    });
}

Result<void> WebWindow::set_skip_taskbar(bool skip) {
    return backend_.on_main([this, skip]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
        return ok();
    });
}

Result<void> WebWindow::set_visible_on_all_workspaces(bool all) {
    return backend_.on_main([this, all]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        sticky_ = all;
        if (all) {
            gtk_window_stick(GTK_WINDOW(window_));
        } else {
            gtk_window_unstick(GTK_WINDOW(window_));
        }
        return ok();
    });
}

Result<void> WebWindow::show_behind() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        GtkWindow* win = GTK_WINDOW(window_);
        // Mapped without taking the focus, then lowered below the other windows.
        const gboolean focus_on_map = gtk_window_get_focus_on_map(win);
        gtk_window_set_focus_on_map(win, FALSE);
        gtk_widget_show(window_);
        if (GdkWindow* native = gtk_widget_get_window(window_)) gdk_window_lower(native);
        // Put back so that a later show() treats the focus as it did before.
        gtk_window_set_focus_on_map(win, focus_on_map);
        return ok();
    });
}

// Reads GTK directly without on_main, so it belongs on the main thread. Without a window it gives
// the default flags. keep_above and sticky come from our own fields, the rest from GTK.
WebWindow::PanelFlags WebWindow::panel_flags() const {
    PanelFlags flags;
    if (!window_) return flags;
    GtkWindow* win = GTK_WINDOW(window_);
    flags.keep_above = always_on_top_;
    flags.accept_focus = gtk_window_get_accept_focus(win);
    flags.focus_on_map = gtk_window_get_focus_on_map(win);
    flags.skip_taskbar = gtk_window_get_skip_taskbar_hint(win);
    flags.skip_pager = gtk_window_get_skip_pager_hint(win);
    flags.sticky = sticky_;
    return flags;
}

// Success means that the request was handed over, not that the window is gone: a handler may still
// prevent it. The captured reference keeps the window alive until the request runs.
Result<void> WebWindow::close() {
    auto self = shared_from_this();
    return backend_.post([self] { self->request_close(); });
}

Result<void> WebWindow::start_dragging() {
    return backend_.on_main([this]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return fail("the window {} cannot be dragged: there is no pointer", label_);
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // Button 1 is the primary mouse button. No input event is at hand, so the pointer's
        // present position and GDK_CURRENT_TIME stand in for the event's own.
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
        return ok();
    });
}

// ---- the web view ----

Result<std::string> WebWindow::url() const {
    return const_cast<GtkBackend&>(backend_).on_main([this]() -> Result<std::string> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now.error();
        const gchar* uri = webkit_web_view_get_uri(view_);
        return std::string(uri ? uri : "");
    });
}

Result<void> WebWindow::navigate(std::string url) {
    // Checked before the hop to the main thread. parse_uri wants a scheme, so a bare index.html is
    // refused; whether the address may be visited is settled later, by route_load.
    if (!boost::urls::parse_uri(url)) return fail("invalid address {}", url);
    return backend_.on_main([this, &url]() -> Result<void> {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        webkit_web_view_load_uri(view_, url.c_str());
        return ok();
    });
}

// Starts the script in the page's own world and forgets it: without a callback its value and its
// errors go unseen. evaluate() is the way to get them.
void WebWindow::run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// On the main thread the script starts at once and a closed window is an error. From another
// thread success means that it was posted; if the window is closed by then, the script is dropped.
Result<void> WebWindow::eval(std::string script) {
    auto self = shared_from_this();
    {
        if (!backend_.is_main_thread()) {
            return backend_.post([self, script = std::move(script)] {
                if (self->alive()) self->run_script(script);
            });
        }
    }
    if (auto alive_now = need_alive(); !alive_now) return alive_now;
    run_script(script);
    return ok();
}

Result<void> WebWindow::deliver_event(const std::string& event, const nlohmann::ordered_json& payload) {
    // Queued in the order of the calls; the page sees them in that order.
    auto self = shared_from_this();
    auto deliver = [self, event, payload] {
        // Judged when the delivery runs, not when it was queued, so listened_ and tag_ are those
        // of the document now there. A page that has not subscribed gets no script at all.
        if (!self->alive() || !self->listened_.contains(event)) return;
        self->run_script(event_script(self->tag_, event, payload));
    };
    if (backend_.is_main_thread()) {
        if (auto alive_now = need_alive(); !alive_now) return alive_now;
        deliver();
        return ok();
    }
    return backend_.post(std::move(deliver));
}

void WebWindow::on_window_event(WindowEventHandler handler) {
    // Shared so that dispatch() can copy the list cheaply and a handler stays alive while it runs,
    // even if handlers_ is cleared meanwhile.
    auto shared = std::make_shared<WindowEventHandler>(std::move(handler));
    if (backend_.is_main_thread()) {
        handlers_.push_back(std::move(shared));
        return;
    }
    auto self = shared_from_this();
    (void)backend_.post([self, shared] { self->handlers_.push_back(shared); });
}

void* WebWindow::native_handle() const { return window_; }

void WebWindow::save_snapshot(const std::filesystem::path& png, std::function<void(Result<void>)> done) {
    // A closed window still calls back, so the caller is not left waiting.
    if (!view_) {
        if (done) done(fail("the window {} is closed", label_));
        return;
    }
    auto* job = new std::pair<std::filesystem::path, std::function<void(Result<void>)>>(png, std::move(done));
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, job);
}

void WebWindow::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
    if (!view_) {
        if (done) done(fail("the window {} is closed", label_));
        return;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_evaluated, new EvalDone(std::move(done)));
}

// ---- signals ----

void WebWindow::page_message(const std::string& text) {
    // Another frame, or a page's own script posting past its bridge, has no key; a document that is gone
    // has an old one. Neither is answered: the answer would reach the document that is there.
    if (key_.empty() || !same_secret(message_key(text), key_)) {
        // Written once per document, so a frame that keeps posting cannot fill the log;
        // load_committed clears the mark.
        if (!unkeyed_written_) {
            unkeyed_written_ = true;
            diagnostics::write(fmt::format("a page of {} sent a call without its page's key: refused", label_));
        }
        return;
    }
    auto message = parse_page_message(text);
    if (!message) {
        diagnostics::write(fmt::format("a page of {} sent a message that cannot be read: {}", label_, message.error()));
        // The call number is read from the raw lead, since the parse gave nothing. If it can be
        // read, the page's promise is rejected; if not, there is no call to name in an answer.
        if (auto id = refused_call_id(text)) {
            answer_page(generation_, *id, PageAnswer{false, nullptr, fmt::format("the call cannot be read: {}", message.error())});
        }
        return;
    }
    // While another load is under way the document that asked is on its way out: its calls are refused.
    if (provisional_) {
        // The document is still there and may stay if the load fails, so its promise is rejected
        // rather than left open. load_failed then clears provisional_ and later calls go through.
        answer_page(generation_, message->id,
                    PageAnswer{false, nullptr, fmt::format("Command {} not allowed by ACL", message->command)});
        return;
    }
    BackendSink* sink = backend_.sink();
    if (!sink || !view_) return;
    // The origin is the address the top frame committed, never anything the page says about itself.
    PageOrigin origin = origin_;
    // The shell may hold the resolver for long; a weak pointer keeps an unanswered call from
    // holding the window alive.
    std::weak_ptr<WebWindow> weak = shared_from_this();
    std::uint64_t generation = generation_;
    std::uint64_t call_id = message->id;
    std::string command = message->command;
    // The name is copied out now, because the arguments are moved into the PageCall below. It
    // enters listened_ after the shell has agreed, so a refused listen opens nothing.
    std::optional<std::string> listens;
    if (command == "core:event|listen" && message->args.is_object() && message->args.contains("event") &&
        message->args["event"].is_string()) {
        listens = message->args["event"].get<std::string>();
    }
    // The resolver keeps the queue itself, so it can still post after the window is gone.
    std::shared_ptr<MainQueue> queue = backend_.queue();
    Resolver resolver(command, [weak, queue, generation, call_id, listens](PageAnswer answer) {
        auto settle = [weak, generation, call_id, listens, answer = std::move(answer)] {
            auto self = weak.lock();
            if (!self) return;
            // A subscription the shell granted: events of that name now reach this page.
            if (listens && answer.ok && generation == self->generation_) self->listened_.insert(*listens);
            // Comes after the insert, so events are already let through when the page learns that
            // it is subscribed.
            self->answer_page(generation, call_id, answer);
        };
        // An answer given on the main thread while the queue runs is settled at once; otherwise it
        // is posted, so other threads leave generation_, listened_ and the view alone.
        if (queue->is_main_thread() && !queue->ended()) {
            settle();
        } else {
            (void)queue->post(std::move(settle));
        }
    });
    sink->page_call(PageCall{std::move(message->command), std::move(message->args), label_, std::move(origin), resolver,
                             std::move(message->unreadable_args)});
}

// The generation tells who asked: a call made in generation 3 and settled after the next commit
// finds generation_ at 4 and is dropped.
void WebWindow::answer_page(std::uint64_t generation, std::uint64_t call, const PageAnswer& answer) {
    // An answer to a page that has since been replaced stays with the shell: the new page did not ask.
    if (generation != generation_ || !view_) return;
    run_script(answer.ok ? answer_script(tag_, call, true, answer.value) : answer_script(tag_, call, false, answer.error));
}

// From here until commit or failure, page calls are refused. The last verdict is forgotten, so the
// same address is judged afresh in a new load.
void WebWindow::load_started() {
    provisional_ = true;
    routed_.reset();
}

bool WebWindow::route_load(const std::string& address) {
    // Once per answering address: a refused load fails, and its failure is not asked about again.
    if (routed_ && routed_->first == address) return routed_->second;
    // Holds the latest verdict alone: if address A is refused, the pair of A and false stays for
    // load_failed to find, and the hook is not called twice for A.
    routed_ = std::pair{address, decide_navigation(address)};
    return routed_->second;
}

// Returns whether to follow the redirect. The hook is asked about the address that redirected, not
// the target: when A leads to B, route_load runs for A now, and B is judged when its own answer
// comes.
bool WebWindow::route_redirect(const std::string& target) {
    // The main frame's redirect has already moved the view's address to where it is sent; a sub-frame's
    // leaves the address of the page that is there, and the sub-frame goes on as its page asks.
    if (!provisional_ || !view_) return true;
    const gchar* shown = webkit_web_view_get_uri(view_);
    if (!shown || target != shown) return true;
    // The load's main resource still names the address that answered with the redirect.
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view_);
    const gchar* answered = resource ? webkit_web_resource_get_uri(resource) : nullptr;
    return route_load(answered ? answered : target);
}

// Makes the loaded document the current one. The counter cuts off answers still owed to the former
// page, and the cleared set ends its subscriptions. install_scripts comes last because it
// overwrites next_key_ and next_tag_, which have to be moved out before.
void WebWindow::load_committed() {
    ++generation_;
    listened_.clear();
    provisional_ = false;
    unkeyed_written_ = false;
    // The document now there got the bridge installed for it; the next one gets a new key.
    key_ = std::exchange(next_key_, {});
    tag_ = std::exchange(next_tag_, {});
    const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    origin_ = origin_of(uri ? uri : "");
    install_scripts();
}

// True lets WebKit go on with its own error handling, false stops that. A failure after the commit
// concerns a document already accepted, so it changes nothing here.
bool WebWindow::load_failed(bool before_commit, bool given_up, const std::string& address) {
    if (!before_commit) return true;
    // A load that fails before it commits leaves the document that was there, and its calls count again.
    provisional_ = false;
    // A refused load fails where it was refused, or at the redirect's target it never asked for: the hook's
    // refusal is its last word on the load, which stops there.
    if (routed_ && !routed_->second) return false;
    // A load given up for another is not put to the hook; one that failed without an answer is
    // judged now, by its address.
    return given_up || route_load(address);
}

// No handler means allowed. A handler that throws a standard exception counts as a refusal, so an
// error in it does not let the page through.
bool WebWindow::decide_navigation(const std::string& url) {
    if (!options_.on_navigation) return true;
    try {
        return options_.on_navigation(url);
    } catch (const std::exception& e) {
        diagnostics::write(fmt::format("the navigation handler failed: {}", e.what()));
        return false;
    }
}

// Unlike decide_navigation, no handler means denied, and so does one that throws a standard
// exception. The result is false either way, as no second window is made.
bool WebWindow::decide_new_window(const std::string& url) {
    NewWindowResponse response = NewWindowResponse::Deny;
    if (options_.on_new_window) {
        try {
            response = options_.on_new_window(url, "");
        } catch (const std::exception& e) {
            diagnostics::write(fmt::format("the new-window handler failed: {}", e.what()));
        }
    }
    // Loaded as an ordinary navigation, so on_navigation is asked about the address too.
    if (response == NewWindowResponse::Allow && view_) webkit_web_view_load_uri(view_, url.c_str());
    return false;
}

void WebWindow::dispatch(const WindowEvent& event) {
    // A handler may close the window or add another handler, which changes handlers_; the loop
    // walks a copy.
    auto handlers = handlers_;
    for (const auto& handler : handlers) {
        try {
            (*handler)(event);
        } catch (const std::exception& e) {
            diagnostics::write(fmt::format("the window-event handler of {} failed: {}", label_, e.what()));
        } catch (...) {
        }
    }
}

// Asks the handlers first and goes on if none objects. The destroyed event goes out while the
// handlers are still listed; then they are dropped, the signals disconnected so that on_destroy
// stays quiet, and the widget destroyed.
void WebWindow::request_close() {
    if (!alive()) return;
    // forget_window may drop the backend's reference; this one keeps the object alive to the end
    // of the method.
    auto self = shared_from_this();
    auto event = WindowEvent::close_requested();
    dispatch(event);
    // Read after dispatch() has run through the list, so a later handler can still prevent what an
    // earlier one let pass.
    if (event.close_prevented()) return;
    dispatch(WindowEvent::destroyed());
    handlers_.clear();
    GtkWidget* widget = window_;
    disconnect();
    gtk_widget_destroy(widget);
    backend_.forget_window(label_);
}

// GTK sends this for moves and for resizes alike; position and size are each compared with their
// last value, so a plain move gives a moved event and no resized one.
void WebWindow::configured() {
    if (!alive()) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return;
    double s = scale();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    PhysicalPosition position{to_physical(frame.x, s), to_physical(frame.y, s)};
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    // Both values are measured before the first dispatch, since a handler may close the window and
    // leave no widget to ask.
    PhysicalSize size{to_physical_size(width, s), to_physical_size(height, s)};
    if (position != last_position_) {
        last_position_ = position;
        dispatch(WindowEvent::moved(position));
    }
    if (size != last_size_) {
        last_size_ = size;
        dispatch(WindowEvent::resized(size));
    }
}

void WebWindow::activity_changed() {
    if (!alive()) return;
    bool active = gtk_window_is_active(GTK_WINDOW(window_));
    if (active == focused_) return;
    // Set before the dispatch, so a handler that causes another notice does not get the same event
    // twice.
    focused_ = active;
    dispatch(WindowEvent::focused(active));
}

void WebWindow::scale_changed() {
    if (!alive()) return;
    double s = scale();
    if (s == last_scale_) return;
    last_scale_ = s;
    dispatch(WindowEvent::scale_factor_changed(s));
}

// The full set of flags, not just the changed ones; is_minimized() and is_fullscreen() read it.
void WebWindow::window_state_changed(unsigned new_state) { state_ = new_state; }

// Closes without asking: no close request and no destroyed event. The handlers and hooks are let
// go even when the widget is already gone, which releases what they captured.
void WebWindow::destroy() {
    handlers_.clear();
    options_.on_navigation = nullptr;
    options_.on_new_window = nullptr;
    if (!window_) return;
    GtkWidget* widget = window_;
    disconnect();
    gtk_widget_destroy(widget);
}

void WebWindow::widget_destroyed() {
    // Destroyed from outside the shell's own close (the application ending): no close request to ask.
    if (!window_) return;
    // GTK is already taking the widget apart, so the pointers are cleared and nothing is destroyed
    // here.
    window_ = nullptr;
    view_ = nullptr;
    handlers_.clear();
}

}  // namespace tandrel::shell::gtk
