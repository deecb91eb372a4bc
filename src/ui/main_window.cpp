/*
 * Creates the main window on the web application's page and carries out the requests to show,
 * navigate and query it. Opening it wires the callbacks: navigations and new windows are routed
 * and then handed to follow, close requests hide the window, and focus events are timed in one
 * process-wide stamp. Later calls look the window up by its label each time; show opens it when it
 * is missing, while the queries answer false and the page changes that do not go through show do
 * nothing.
 */
#include "ui/main_window.hpp"

#include "auth/sign_in.hpp"
#include "auth/tokens.hpp"
#include "common/uuid.hpp"
#include "config/webapp_url.hpp"
#include "diagnostics/diagnostics.hpp"
#include "ui/nub.hpp"
#include "ui/panel.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tandrel::ui::main_window {

// Marks the page's root element, trying again on readystatechange if that element does not exist
// yet when the script runs. The key listener is registered for the capture phase, so it gets
// Command-R or Control-R before handlers on elements inside the page; with Alt or Shift held, the
// key is left to the page.
const std::string_view PAGE_MARKER_SCRIPT = R"js((function () {
  var mark = function () {
    if (document.documentElement) document.documentElement.dataset.shell = "desktop";
  };
  mark();
  if (!document.documentElement) document.addEventListener("readystatechange", mark);
  window.addEventListener("keydown", function (event) {
    if (!(event.metaKey || event.ctrlKey) || event.altKey || event.shiftKey) return;
    if (String(event.key).toLowerCase() !== "r") return;
    event.preventDefault();
    location.reload();
  }, true);
})();)js";

namespace {

constexpr double kInitialShare = 0.92;

struct LastFocusChange {
    std::mutex mutex;
    std::optional<UtcTime> at;
};

// Built on first use, which the language makes thread-safe; the mutex inside guards the reads and
// writes after that.
LastFocusChange& last_focus_change() {
    static LastFocusChange value;
    return value;
}

// A missing window and a failed query both count as false, so callers cannot tell them from a real
// no.
bool query(const std::shared_ptr<shell::Window>& window, Result<bool> (shell::Window::*ask)() const) {
    if (!window) return false;
    auto answer = ((*window).*ask)();
    return answer && *answer;
}

// With no token store registered the answer is none, the same as for a signed-out user.
std::optional<auth::tokens::Tokens> stored_session(const shell::AppHandle& app) {
    auto store = app.try_state<auth::tokens::TokenStore>();
    if (!store) return std::nullopt;
    return store->load();
}

// The parse result only points into `address`; the returned url owns its text, so callers can edit
// it and keep it.
Result<boost::urls::url> parsed_webapp_url(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return fail("invalid address {}: {}", address, parsed.error().message());
    return boost::urls::url(*parsed);
}

// Navigates the window to the address that `build` makes of the web application's address, after showing it.
template <typename Build>
Result<void> show_and_navigate(const shell::AppHandle& app, Build build) {
    // show opens the window when there is none, so the lookup comes after it. If building the
    // address then fails, the window is already on screen and stays on its page.
    if (auto shown = show(app); !shown) return shown;
    auto window = app.window(MAIN_WINDOW);
    if (!window) return ok();
    auto address = build(config::webapp_url());
    if (!address) return std::move(address).error();
    return window->navigate(std::move(*address));
}

}  // namespace

shell::LogicalSize initial_size(const std::optional<shell::Monitor>& primary) {
    // The scale factor is a divisor below, so zero or less is treated like having no monitor.
    if (!primary || primary->scale_factor <= 0) return MIN_SIZE;
    const auto side = [&](std::uint32_t pixels, double least, double most) {
        // A work area 2880 pixels wide at scale 2 is 1440 points; 92 % of that is 1324.8, floored
        // to 1324 and then clamped. std::clamp needs the least size to be no larger than the most.
        const double points = std::floor(static_cast<double>(pixels) / primary->scale_factor * kInitialShare);
        return std::clamp(points, least, most);
    };
    return {side(primary->work_area.size.width, MIN_SIZE.width, MAX_INITIAL_SIZE.width),
            side(primary->work_area.size.height, MIN_SIZE.height, MAX_INITIAL_SIZE.height)};
}

shell::PhysicalPosition centred(const shell::Monitor& monitor, shell::LogicalSize size) {
    const auto& area = monitor.work_area;
    const auto width = static_cast<std::int64_t>(std::lround(size.width * monitor.scale_factor));
    const auto height = static_cast<std::int64_t>(std::lround(size.height * monitor.scale_factor));
    // The difference is signed, so a window larger than the work area gets a negative offset
    // instead of a wrapped one. A width of 1324 points at scale 2 is 2648 pixels, which leaves
    // (2880 - 2648) / 2 = 116 pixels on the left.
    return {static_cast<std::int32_t>(area.position.x + (static_cast<std::int64_t>(area.size.width) - width) / 2),
            static_cast<std::int32_t>(area.position.y + (static_cast<std::int64_t>(area.size.height) - height) / 2)};
}

Result<void> open(const shell::AppHandle& app, Reveal reveal) {
    // Stamped before the window exists, so since_focus_change has a time to count from before the
    // first focus event.
    note_focus_change(app);

    std::optional<shell::Monitor> primary;
    // A failed query counts as no monitor: the window then gets MIN_SIZE and the centre option in
    // place of a computed position.
    if (auto asked = app.primary_monitor()) primary = *asked;
    const auto size = initial_size(primary);

    const std::string address = config::webapp_url();
    // Checked before a window is made, so an invalid address fails without leaving one behind.
    if (auto parsed = parsed_webapp_url(address); !parsed) return std::move(parsed).error();

    const bool front = reveal == Reveal::Front;
    shell::WindowOptions options;
    options.label = std::string(MAIN_WINDOW);
    options.page = shell::RemotePage{address};
    options.title = std::string(TITLE);
    options.inner_size = size;
    options.min_inner_size = MIN_SIZE;
    if (primary) {
        options.position = centred(*primary, size);
    } else {
        options.center = true;
    }
    // Behind and Hidden both start invisible and unfocused; they part only in the switch at the
    // end.
    options.visible = front;
    options.focused = front;
    options.init_scripts.emplace_back(PAGE_MARKER_SCRIPT);
    // The callbacks hold their own copy of the app handle, because they run after this function
    // has returned.
    options.on_navigation = [app](const std::string& url) { return on_navigation(app, url); };
    options.on_new_window = [app](const std::string& url, const std::string&) { return on_new_window(app, url); };

    // The session goes only to pages of the web application's own origin, and only over https or on
    // loopback; on any other address the window starts without it.
    if (auto tokens = stored_session(app)) {
        if (auto origin = webapp_origin()) {
            options.init_scripts.push_back(
                auth::sign_in::window_session_injection_script(*tokens, *origin, Uuid::random_v4().to_string()));
        }
    }

    auto created = app.create_window(std::move(options));
    if (!created) return std::move(created).error();
    auto window = *created;

    // Attached before anything else can fail, so that a window whose first focusing failed still hides on
    // close and still refreshes the nub.
    window->on_window_event([app](const shell::WindowEvent& event) { on_window_event(app, event); });

    // A failed focus is returned as an error although the window has been created and stays.
    switch (reveal) {
        case Reveal::Behind: panel::show_behind_other_apps(app, window); break;
        case Reveal::Front:
            if (auto focused = window->set_focus(); !focused) return focused;
            break;
        case Reveal::Hidden: break;
    }
    return ok();
}

Result<void> show(const shell::AppHandle& app) {
    auto window = app.window(MAIN_WINDOW);
    if (!window) return open(app, Reveal::Front);
    // The first failing step ends the sequence, so a window that could not be restored from
    // minimized is neither shown nor focused here.
    if (auto done = window->unminimize(); !done) return done;
    if (auto done = window->show(); !done) return done;
    return window->set_focus();
}

bool is_visible(const shell::AppHandle& app) { return query(app.window(MAIN_WINDOW), &shell::Window::is_visible); }

bool is_focused(const shell::AppHandle& app) {
    auto window = app.window(MAIN_WINDOW);
    // Visibility is asked first, so a hidden window never counts as focused.
    return query(window, &shell::Window::is_visible) && query(window, &shell::Window::is_focused);
}

bool is_minimized(const shell::AppHandle& app) {
    return query(app.window(MAIN_WINDOW), &shell::Window::is_minimized);
}

void note_focus_change(const shell::AppHandle& app) {
    const auto now = app.runtime().clock()->utc_now();
    auto& last = last_focus_change();
    std::lock_guard lock(last.mutex);
    last.at = now;
}

std::optional<std::chrono::nanoseconds> elapsed_since(std::optional<UtcTime> noted, UtcTime now) {
    // UTC time can be set back, so a noted time later than now gives none instead of a negative
    // span. Noted at 12:00:05, a query at 12:00:08 gives three seconds and one at 12:00:03 gives
    // none.
    if (!noted || now < *noted) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *noted);
}

std::optional<std::chrono::nanoseconds> since_focus_change(const shell::AppHandle& app) {
    std::optional<UtcTime> noted;
    {
        auto& last = last_focus_change();
        std::lock_guard lock(last.mutex);
        // Copied out before the clock is read, so a focus change that arrives in between cannot
        // put the noted time ahead of now.
        noted = last.at;
    }
    return elapsed_since(noted, app.runtime().clock()->utc_now());
}

std::string webapp_host() {
    auto parsed = boost::urls::parse_uri(config::webapp_url());
    // An address that does not parse and one without an authority both give an empty host.
    if (!parsed || !parsed->has_authority()) return {};
    return parsed->host();
}

Result<auth::sign_in::WebOrigin> webapp_origin() { return auth::sign_in::secure_origin(config::webapp_url()); }

Result<std::string> settings_address(std::string_view webapp_url) {
    auto url = parsed_webapp_url(webapp_url);
    if (!url) return std::move(url).error();
    // Trailing slashes are dropped so that the joined path has no double slash: "/app/" becomes
    // "/app/settings", and "/" becomes "/settings". The path is read and set in its encoded form,
    // which keeps existing escapes as they are.
    std::string path(url->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    url->set_encoded_path(path + "/settings");
    return std::string(url->buffer());
}

Result<std::string> new_recording_address(std::string_view webapp_url) {
    auto url = parsed_webapp_url(webapp_url);
    if (!url) return std::move(url).error();
    // Appended to the parameters the address already has, so an existing query is kept.
    url->params().append({"newRecording", "1"});
    return std::string(url->buffer());
}

Result<void> open_settings(const shell::AppHandle& app) {
    return show_and_navigate(app, [](const std::string& webapp) { return settings_address(webapp); });
}

Result<void> open_new_recording(const shell::AppHandle& app) {
    return show_and_navigate(app, [](const std::string& webapp) { return new_recording_address(webapp); });
}

Result<void> leave_recording_page(const shell::AppHandle& app) {
    auto window = app.window(MAIN_WINDOW);
    if (!window) return ok();
    auto current = window->url();
    if (!current) return std::move(current).error();
    auto parsed = boost::urls::parse_uri_reference(*current);
    // The slashes on both sides matter: a path ending in "/recording" does not match. An address
    // that does not parse also leaves the window where it is.
    if (!parsed || parsed->path().find("/recording/") == std::string::npos) return ok();
    const std::string address = config::webapp_url();
    if (auto valid = parsed_webapp_url(address); !valid) return std::move(valid).error();
    return window->navigate(address);
}

Result<void> reload_signed_in(const shell::AppHandle& app) {
    auto window = app.window(MAIN_WINDOW);
    if (!window) return ok();
    if (auto tokens = stored_session(app)) {
        // The page must be the web application's now, before the tokens are handed to it; the script
        // checks again in the page.
        auto origin = webapp_origin();
        auto current = window->url();
        // The script runs in the page now loaded, so it has to come before the navigation that
        // replaces that page. If an origin is unknown or the two differ, the tokens are left out
        // and the reload still goes ahead; a failed script ends the function before it.
        if (origin && current) {
            auto page = auth::sign_in::origin_of(*current);
            if (page && *page == *origin) {
                if (auto done = window->eval(auth::sign_in::token_injection_script(*tokens, *origin)); !done) return done;
            }
        }
    }
    const std::string address = config::webapp_url();
    if (auto valid = parsed_webapp_url(address); !valid) return std::move(valid).error();
    if (auto done = window->navigate(address); !done) return done;
    if (auto done = window->show(); !done) return done;
    return window->set_focus();
}

// The session is read again for each navigation, so a sign-in or sign-out since the window opened
// changes the route.
bool on_navigation(const shell::AppHandle& app, const std::string& url) {
    const bool signed_in = stored_session(app).has_value();
    return follow(app, link_route::route_navigation(url, signed_in), url);
}

shell::NewWindowResponse on_new_window(const shell::AppHandle& app, const std::string& url) {
    const bool signed_in = stored_session(app).has_value();
    (void)follow(app, link_route::route_new_window(url, signed_in), url);
    // Denied for every route: follow has already done whatever the link calls for, and no second
    // window opens.
    return shell::NewWindowResponse::Deny;
}

// Tells the web view whether it may load the address itself; only InApp gives true. A browser that
// fails to open is reported, and the load is still refused.
bool follow(const shell::AppHandle& app, link_route::Route route, const std::string& url) {
    switch (route) {
        case link_route::Route::InApp: return true;
        case link_route::Route::SignIn: auth::sign_in::sign_in(app); return false;
        case link_route::Route::Browser:
            if (auto opened = app.open_url(url); !opened) {
                diagnostics::write("could not open the link in the browser: {}", opened.error());
            }
            return false;
        case link_route::Route::Ignore: return false;
    }
    return false;
}

void on_window_event(const shell::AppHandle& app, const shell::WindowEvent& event) {
    switch (event.kind()) {
        case shell::WindowEventKind::CloseRequested: {
            // Prevented first, so the window and its page live on and show can bring them back.
            event.prevent_close();
            if (auto window = app.window(MAIN_WINDOW)) {
                if (auto hidden = window->hide(); !hidden) diagnostics::write("could not hide the window: {}", hidden.error());
            }
            nub::refresh(app);
            break;
        }
        case shell::WindowEventKind::Focused:
            // Noted before the refresh, so an elapsed time asked for during it counts from this
            // event.
            note_focus_change(app);
            nub::refresh(app);
            break;
        default: break;
    }
}

}  // namespace tandrel::ui::main_window
