/*
 * Keeps a window's state in memory and changes it as a real window system would, so that a test
 * can read back what the application did. Setters change fields under `mutex_`; a resize, a move
 * or a close request is then queued through the backend. `dispatch` hands events to the registered
 * handlers and, after a close request that nobody prevented, takes the window down. Page loads,
 * scripts and delivered events go into bounded records. Calls into the backend and into
 * application handlers are made with `mutex_` released, because it is not recursive and either may
 * come back to the window.
 */
#include "shell/headless/headless_backend.hpp"

#include "shell/context.hpp"
#include "diagnostics/diagnostics.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <exception>

namespace tandrel::shell::headless {
namespace {

// Height in points, so it grows with the scale: 28 points are 56 pixels at scale 2. It counts only
// for decorated windows.
constexpr double kTitleBarPoints = 28.0;

// A remote address is used as it stands. An embedded path loses its leading slashes first, so that
// exactly one separates it from the origin: `//a.html` and `a.html` give the same address, and an
// empty path gives the origin with a slash.
std::string page_address(const PageSource& page) {
    if (const auto* remote = std::get_if<RemotePage>(&page)) return remote->url;
    std::string path = std::get<EmbeddedPage>(page).path;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return fmt::format("{}/{}", kAssetOrigin, path);
}

// Negative lengths become 0 before the cast to an unsigned type. Halves round up: 100.25 points at
// scale 2 are 200.5, hence 201 pixels.
std::uint32_t to_pixels(double points, double scale) {
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, points) * scale));
}

}  // namespace

// Members are initialised in the order of their declaration, so `label_` copies its text before
// `options` is moved from, and the later ones read `options_`, not the emptied parameter. Without
// a requested size the page gets 800 x 600 points.
HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, WindowOptions options, double scale, PhysicalPosition position)
    : backend_(backend),
      label_(options.label),
      options_(std::move(options)),
      title_(options_.title),
      visible_(options_.visible),
      always_on_top_(options_.always_on_top),
      scale_(scale),
      inner_(options_.inner_size.value_or(LogicalSize{800, 600})),
      min_inner_(options_.min_inner_size),
      position_(position),
      url_(page_address(options_.page)),
      scripts_(backend.options_.records_kept),
      loads_(backend.options_.records_kept),
      events_(backend.options_.records_kept),
      all_workspaces_(options_.visible_on_all_workspaces) {
    // The first address is recorded directly; the navigation hook is not asked about it.
    loads_.push(url_);
}

Result<bool> HeadlessWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}
Result<bool> HeadlessWindow::is_focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}
Result<bool> HeadlessWindow::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}
Result<bool> HeadlessWindow::is_maximized() const {
    std::lock_guard lock(mutex_);
    return maximized_;
}
Result<bool> HeadlessWindow::is_fullscreen() const {
    std::lock_guard lock(mutex_);
    return fullscreen_;
}
// Read without the lock, as no method of this class changes the decorations or `resizable` after
// construction.
Result<bool> HeadlessWindow::is_decorated() const { return options_.decorations; }
Result<bool> HeadlessWindow::is_resizable() const { return options_.resizable; }
Result<bool> HeadlessWindow::is_always_on_top() const {
    std::lock_guard lock(mutex_);
    return always_on_top_;
}
Result<std::string> HeadlessWindow::title() const {
    std::lock_guard lock(mutex_);
    return title_;
}
Result<double> HeadlessWindow::scale_factor() const {
    std::lock_guard lock(mutex_);
    return scale_;
}

// `position_` is the outer top-left corner; the page starts below the title bar and there are no
// side borders. A decorated window at y 100 and scale 2 has its page at y 156.
Result<PhysicalPosition> HeadlessWindow::inner_position() const {
    std::lock_guard lock(mutex_);
    int bar = options_.decorations ? static_cast<int>(std::lround(kTitleBarPoints * scale_)) : 0;
    return PhysicalPosition{position_.x, position_.y + bar};
}

Result<PhysicalPosition> HeadlessWindow::outer_position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

Result<PhysicalSize> HeadlessWindow::inner_size() const {
    std::lock_guard lock(mutex_);
    return PhysicalSize{to_pixels(inner_.width, scale_), to_pixels(inner_.height, scale_)};
}

// The bar is added in points before rounding: 600 points of page at scale 2 give 628 * 2 = 1256
// pixels.
Result<PhysicalSize> HeadlessWindow::outer_size() const {
    std::lock_guard lock(mutex_);
    double bar = options_.decorations ? kTitleBarPoints : 0.0;
    return PhysicalSize{to_pixels(inner_.width, scale_), to_pixels(inner_.height + bar, scale_)};
}

Result<std::optional<LogicalSize>> HeadlessWindow::min_inner_size() const {
    std::lock_guard lock(mutex_);
    return min_inner_;
}

// The outer top-left corner decides the monitor, even when most of the window lies on another one.
Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
    PhysicalPosition at;
    {
        std::lock_guard lock(mutex_);
        at = position_;
    }
    return backend_.monitor_at(at);
}

Result<void> HeadlessWindow::show() {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the window {} is closed", label_);
    visible_ = true;
    return ok();
}

// Hiding a focused window also takes its focus away. The flag is read under the lock, but the
// backend is told after its release, since `set_focused_flag` locks the same mutex.
Result<void> HeadlessWindow::hide() {
    bool was_focused;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the window {} is closed", label_);
        visible_ = false;
        was_focused = focused_;
    }
    if (was_focused) backend_.window_unfocused(*this);
    return ok();
}

// Success does not prove that the window has the focus: one that is not focusable returns ok
// unchanged, even if hidden. A focusable one becomes visible, and the backend hears of it only if
// it was not focused already.
Result<void> HeadlessWindow::set_focus() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the window {} is closed", label_);
        if (backend_.options_.refuse_focus.contains(label_)) return fail("the window {} cannot take the focus", label_);
        if (!options_.focusable) return ok();
        visible_ = true;
        if (focused_) return ok();
    }
    backend_.window_focused(*this);
    return ok();
}

// `visible_` stays as it was, so a minimized window can still report itself visible; only the
// focus is given up.
Result<void> HeadlessWindow::minimize() {
    bool was_focused;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the window {} is closed", label_);
        minimized_ = true;
        was_focused = focused_;
    }
    if (was_focused) backend_.window_unfocused(*this);
    return ok();
}

Result<void> HeadlessWindow::unminimize() {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the window {} is closed", label_);
    minimized_ = false;
    return ok();
}

// Just the flag changes: size and position keep their values and no resize event is queued. The
// same holds for `unmaximize` and `set_fullscreen`.
Result<void> HeadlessWindow::maximize() {
    std::lock_guard lock(mutex_);
    maximized_ = true;
    return ok();
}

Result<void> HeadlessWindow::unmaximize() {
    std::lock_guard lock(mutex_);
    maximized_ = false;
    return ok();
}

Result<void> HeadlessWindow::set_fullscreen(bool fullscreen) {
    std::lock_guard lock(mutex_);
    fullscreen_ = fullscreen;
    return ok();
}

Result<void> HeadlessWindow::set_title(std::string title) {
    std::lock_guard lock(mutex_);
    title_ = std::move(title);
    return ok();
}

Result<void> HeadlessWindow::set_inner_size(LogicalSize size) {
    PhysicalSize physical;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the window {} is closed", label_);
        inner_ = size;
        // Each side is raised to its minimum on its own: with a minimum of 400 x 300, a request
        // for 200 x 500 gives 400 x 500. The event carries this corrected size in pixels, 800 x
        // 1000 at scale 2.
        if (min_inner_) {
            inner_.width = std::max(inner_.width, min_inner_->width);
            inner_.height = std::max(inner_.height, min_inner_->height);
        }
        physical = PhysicalSize{to_pixels(inner_.width, scale_), to_pixels(inner_.height, scale_)};
    }
    (void)backend_.post_window_event(shared_from_this(), WindowEvent::resized(physical));
    return ok();
}

// The current size is left alone; the limit applies from the next `set_inner_size`, and an empty
// value lifts it.
Result<void> HeadlessWindow::set_min_inner_size(std::optional<LogicalSize> size) {
    std::lock_guard lock(mutex_);
    min_inner_ = size;
    return ok();
}

// The queued event holds a shared pointer to the window, so the window must be owned by one. The
// new position stands even if queueing fails.
Result<void> HeadlessWindow::set_outer_position(PhysicalPosition position) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the window {} is closed", label_);
        position_ = position;
    }
    // A real window system reports every move, the program's own included.
    (void)backend_.post_window_event(shared_from_this(), WindowEvent::moved(position));
    return ok();
}

Result<void> HeadlessWindow::set_always_on_top(bool on_top) {
    std::lock_guard lock(mutex_);
    always_on_top_ = on_top;
    return ok();
}

// Only queues the request. The window stays open until `dispatch` runs it, and a handler may still
// prevent the closing; a failure to queue reaches the caller.
Result<void> HeadlessWindow::close() { return backend_.post_window_event(shared_from_this(), WindowEvent::close_requested()); }

Result<void> HeadlessWindow::start_dragging() {
    std::lock_guard lock(mutex_);
    ++drags_;
    return ok();
}

// Withdrawing focusability also drops a focus the window holds; granting it does not give the
// focus.
Result<void> HeadlessWindow::set_focusable(bool focusable) {
    bool was_focused;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the window {} is closed", label_);
        options_.focusable = focusable;
        was_focused = focused_;
    }
    if (!focusable && was_focused) backend_.window_unfocused(*this);
    return ok();
}

Result<void> HeadlessWindow::set_skip_taskbar(bool skip) {
    std::lock_guard lock(mutex_);
    skip_taskbar_ = skip;
    return ok();
}

Result<void> HeadlessWindow::set_visible_on_all_workspaces(bool all) {
    std::lock_guard lock(mutex_);
    all_workspaces_ = all;
    return ok();
}

Result<void> HeadlessWindow::show_behind() {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the window {} is closed", label_);
    visible_ = true;
    ++shown_behind_;
    return ok();
}

bool HeadlessWindow::focusable() const {
    std::lock_guard lock(mutex_);
    return options_.focusable;
}

bool HeadlessWindow::skips_taskbar() const {
    std::lock_guard lock(mutex_);
    return skip_taskbar_;
}

bool HeadlessWindow::on_all_workspaces() const {
    std::lock_guard lock(mutex_);
    return all_workspaces_;
}

int HeadlessWindow::shown_behind() const {
    std::lock_guard lock(mutex_);
    return shown_behind_;
}

Result<std::string> HeadlessWindow::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

// False means that the hook refused, and then address and record stay unchanged. A hook that
// throws a standard exception counts as refusing; without a hook every address is accepted.
bool HeadlessWindow::load(const std::string& url, bool ask_hook) {
    // The handler is copied under the lock (the shell clears it when the application ends) and called
    // outside it, so it may use the window.
    decltype(options_.on_navigation) on_navigation;
    if (ask_hook) {
        std::lock_guard lock(mutex_);
        on_navigation = options_.on_navigation;
    }
    if (on_navigation) {
        bool allowed = false;
        try {
            allowed = on_navigation(url);
        } catch (const std::exception& e) {
            diagnostics::write("the navigation handler failed: {}", e.what());
        }
        if (!allowed) return false;
    }
    std::lock_guard lock(mutex_);
    url_ = url;
    loads_.push(url);
    return true;
}

Result<void> HeadlessWindow::navigate(std::string url) {
    if (!boost::urls::parse_uri(url)) return fail("invalid address {}", url);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the window {} is closed", label_);
    }
    // A refusal by the hook is no error here: the call succeeds and `url` shows whether the page
    // moved.
    load(url, true);
    return ok();
}

// The script is recorded, not run.
Result<void> HeadlessWindow::eval(std::string script) {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the window {} is closed", label_);
    scripts_.push(std::move(script));
    return ok();
}

// Each event is recorded twice, for this window and for the backend's list across windows; a
// closed window records neither.
Result<void> HeadlessWindow::deliver_event(const std::string& event, const nlohmann::ordered_json& payload) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the window {} is closed", label_);
        events_.push(DeliveredEvent{label_, event, payload});
    }
    backend_.record_event(DeliveredEvent{label_, event, payload});
    return ok();
}

void HeadlessWindow::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    // Shared pointers let `dispatch` copy the list cheaply and keep the handlers alive after
    // `handlers_` is cleared.
    handlers_.push_back(std::make_shared<WindowEventHandler>(std::move(handler)));
}

std::vector<std::string> HeadlessWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_.items();
}

std::vector<std::string> HeadlessWindow::page_loads() const {
    std::lock_guard lock(mutex_);
    return loads_.items();
}

std::vector<DeliveredEvent> HeadlessWindow::events() const {
    std::lock_guard lock(mutex_);
    return events_.items();
}

// One lock covers both values, so the count matches the list. With 256 kept and 300 delivered, the
// first kept event is the 45th.
HeadlessWindow::EventRecord HeadlessWindow::event_record() const {
    std::lock_guard lock(mutex_);
    return EventRecord{events_.pushed(), events_.items()};
}

int HeadlessWindow::drags() const {
    std::lock_guard lock(mutex_);
    return drags_;
}

bool HeadlessWindow::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

PageOrigin HeadlessWindow::origin() const {
    std::string address;
    {
        std::lock_guard lock(mutex_);
        address = url_;
    }
    PageOrigin origin{false, address};
    auto parsed = boost::urls::parse_uri(address);
    // Scheme and host must both match; an address that does not parse counts as not local.
    origin.local = parsed && parsed->scheme() == kAssetScheme && parsed->encoded_host() == "localhost";
    return origin;
}

// Unlike `navigate`, this passes the hook's answer back, so the caller learns of a refusal.
bool HeadlessWindow::follow_page_navigation(const std::string& url) { return load(url, true); }

// Denies when there is no handler or when it throws a standard exception.
NewWindowResponse HeadlessWindow::page_opens_window(const std::string& url, const std::string& features) {
    decltype(options_.on_new_window) on_new_window;
    {
        std::lock_guard lock(mutex_);
        on_new_window = options_.on_new_window;
    }
    if (!on_new_window) return NewWindowResponse::Deny;
    try {
        return on_new_window(url, features);
    } catch (const std::exception& e) {
        diagnostics::write("the new-window handler failed: {}", e.what());
        return NewWindowResponse::Deny;
    }
}

void HeadlessWindow::set_focused_flag(bool focused) {
    std::lock_guard lock(mutex_);
    focused_ = focused;
}

// Works on a snapshot of the handlers: one registered during an event first hears the next. A
// closed window ignores events still queued for it.
void HeadlessWindow::dispatch(const WindowEvent& event) {
    std::vector<std::shared_ptr<WindowEventHandler>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        handlers = handlers_;
    }
    // A failing handler must not keep the others from the event, so each call is guarded
    // separately.
    for (const auto& handler : handlers) {
        try {
            (*handler)(event);
        } catch (const std::exception& e) {
            diagnostics::write("the window-event handler of {} failed: {}", label_, e.what());
        } catch (...) {
        }
    }
    // Checked after all handlers ran, since any of them may prevent the closing.
    if (event.kind() != WindowEventKind::CloseRequested || event.close_prevented()) return;
    bool was_focused;
    {
        std::lock_guard lock(mutex_);
        was_focused = focused_;
    }
    if (was_focused) backend_.window_unfocused(*this);
    auto destroyed = WindowEvent::destroyed();
    // Called directly while `closed_` is still false, so handlers can still use the window; sent
    // through `dispatch` after closing, the event would be dropped.
    for (const auto& handler : handlers) {
        try {
            (*handler)(destroyed);
        } catch (...) {
        }
    }
    {
        // Clearing the handlers releases what they captured, which could otherwise keep the window
        // alive through a cycle.
        std::lock_guard lock(mutex_);
        closed_ = true;
        visible_ = false;
        handlers_.clear();
    }
    backend_.remove_window(label_);
}

}  // namespace tandrel::shell::headless
