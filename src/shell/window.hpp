#pragma once

// A native window hosting one web view. Every operation may be called from any thread; the backend carries
// changes to the main thread and waits for queries to be answered there.

#include "common/result.hpp"
#include "shell/geometry.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tandrel::shell {

// What a window's web view shows: a remote address, or an embedded page by its key ("prompt.html").
struct RemotePage {
    std::string url;
};
struct EmbeddedPage {
    std::string path;
};
using PageSource = std::variant<RemotePage, EmbeddedPage>;

enum class NewWindowResponse { Allow, Deny };

struct WindowOptions {
    std::string label;
    PageSource page = EmbeddedPage{"index.html"};
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<PhysicalPosition> position;   // outer top-left corner
    bool center = false;
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool resizable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool accept_first_mouse = false;
    // Run at the start of every page load in the main frame, in this order.
    std::vector<std::string> init_scripts;
    // Asked before every navigation of the web view; false keeps the page where it is.
    std::function<bool(const std::string& url)> on_navigation;
    // Asked before the page opens a new window (a link with a target, a script's window opening).
    std::function<NewWindowResponse(const std::string& url, const std::string& features)> on_new_window;
};

enum class WindowEventKind { CloseRequested, Focused, Moved, Resized, Destroyed, ScaleFactorChanged };

class WindowEvent {
public:
    static WindowEvent close_requested();
    static WindowEvent focused(bool focused);
    static WindowEvent moved(PhysicalPosition position);
    static WindowEvent resized(PhysicalSize size);
    static WindowEvent destroyed();
    static WindowEvent scale_factor_changed(double scale);

    WindowEventKind kind() const { return kind_; }
    bool is_focused() const { return focused_; }            // Focused
    PhysicalPosition position() const { return position_; }  // Moved
    PhysicalSize size() const { return size_; }              // Resized
    double scale_factor() const { return scale_; }           // ScaleFactorChanged

    // CloseRequested only: keeps the window open. Shared by every handler that sees this event.
    void prevent_close() const;
    bool close_prevented() const;

private:
    explicit WindowEvent(WindowEventKind kind);
    WindowEventKind kind_;
    bool focused_ = false;
    PhysicalPosition position_;
    PhysicalSize size_;
    double scale_ = 1.0;
    std::shared_ptr<bool> prevented_;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    // State queries.
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_focused() const = 0;
    virtual Result<bool> is_minimized() const = 0;
    virtual Result<bool> is_maximized() const = 0;
    virtual Result<bool> is_fullscreen() const = 0;
    virtual Result<bool> is_decorated() const = 0;
    virtual Result<bool> is_resizable() const = 0;
    virtual Result<bool> is_always_on_top() const = 0;
    virtual Result<std::string> title() const = 0;
    virtual Result<double> scale_factor() const = 0;
    virtual Result<PhysicalPosition> inner_position() const = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<PhysicalSize> inner_size() const = 0;
    virtual Result<PhysicalSize> outer_size() const = 0;
    virtual Result<std::optional<LogicalSize>> min_inner_size() const = 0;
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;

    // Changes.
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;
    virtual Result<void> set_fullscreen(bool fullscreen) = 0;
    virtual Result<void> set_title(std::string title) = 0;
    virtual Result<void> set_inner_size(LogicalSize size) = 0;
    virtual Result<void> set_min_inner_size(std::optional<LogicalSize> size) = 0;
    virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
    virtual Result<void> set_always_on_top(bool on_top) = 0;
    // Asks the window to close: the close request goes to the window-event handlers, which may prevent it.
    virtual Result<void> close() = 0;
    // Starts moving the window with the pointer (the user's drag from the page).
    virtual Result<void> start_dragging() = 0;
    // Makes the window a floating panel: kept above other windows, never focused when shown or clicked, left
    // out of the taskbar and the pager, shown on every workspace. Where a backend has no such windows (the
    // headless one) it only notes the request.
    virtual Result<void> make_floating_panel() { return ok(); }
    // The same traits one at a time, as the macOS layer's panel class, window levels and collection
    // behaviour come to on other window systems: never taking the focus, left out of the taskbar and the
    // pager, shown on every workspace. Where a backend has no such notion it only notes the request.
    virtual Result<void> set_focusable(bool focusable) {
        (void)focusable;
        return ok();
    }
    virtual Result<void> set_skip_taskbar(bool skip) {
        (void)skip;
        return ok();
    }
    virtual Result<void> set_visible_on_all_workspaces(bool all) {
        (void)all;
        return ok();
    }
    // Shows the window without giving it the focus, below the other applications' windows.
    virtual Result<void> show_behind() { return show(); }

    // The web view.
    virtual Result<std::string> url() const = 0;
    virtual Result<void> navigate(std::string url) = 0;
    virtual Result<void> eval(std::string script) = 0;
    // Delivers an event to the page's listeners of that name.
    virtual Result<void> deliver_event(const std::string& event, const nlohmann::ordered_json& payload) = 0;

    // Native listeners of this window's events; called on the main thread.
    virtual void on_window_event(WindowEventHandler handler) = 0;

    // The platform's window object (an NSWindow on macOS); null where there is none.
    virtual void* native_handle() const = 0;
};

}  // namespace tandrel::shell
