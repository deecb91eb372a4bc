#pragma once

// One GTK window with its WebKitGTK web view. The page bridge is injected at the start of every page load in
// the top frame, with a key made for that document. A call is taken only with the key of the document that
// is committed, and never while another load is under way; its origin is the address the top frame
// committed, taken at the commit.

#include "shell/page_call.hpp"
#include "shell/window.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tandrel::shell::gtk {

class GtkBackend;

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(GtkBackend& backend, WindowOptions options);
    ~WebWindow() override;

    // Builds the widgets and loads the first page. Main thread.
    Result<void> build();

    const std::string& label() const override { return label_; }
    Result<bool> is_visible() const override;
    Result<bool> is_focused() const override;
    Result<bool> is_minimized() const override;
    Result<bool> is_maximized() const override;
    Result<bool> is_fullscreen() const override;
    Result<bool> is_decorated() const override;
    Result<bool> is_resizable() const override;
    Result<bool> is_always_on_top() const override;
    Result<std::string> title() const override;
    Result<double> scale_factor() const override;
    Result<PhysicalPosition> inner_position() const override;
    Result<PhysicalPosition> outer_position() const override;
    Result<PhysicalSize> inner_size() const override;
    Result<PhysicalSize> outer_size() const override;
    Result<std::optional<LogicalSize>> min_inner_size() const override;
    Result<std::optional<Monitor>> current_monitor() const override;

    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<void> set_fullscreen(bool fullscreen) override;
    Result<void> set_title(std::string title) override;
    Result<void> set_inner_size(LogicalSize size) override;
    Result<void> set_min_inner_size(std::optional<LogicalSize> size) override;
    Result<void> set_outer_position(PhysicalPosition position) override;
    Result<void> set_always_on_top(bool on_top) override;
    Result<void> close() override;
    Result<void> start_dragging() override;
    Result<void> make_floating_panel() override;
    Result<void> set_focusable(bool focusable) override;
    Result<void> set_skip_taskbar(bool skip) override;
    Result<void> set_visible_on_all_workspaces(bool all) override;
    Result<void> show_behind() override;

    Result<std::string> url() const override;
    Result<void> navigate(std::string url) override;
    Result<void> eval(std::string script) override;
    Result<void> deliver_event(const std::string& event, const nlohmann::ordered_json& payload) override;
    void on_window_event(WindowEventHandler handler) override;
    void* native_handle() const override;

    // What tests reach. Main thread.
    WebKitWebView* web_view() const { return view_; }
    // Writes what the web view shows as a PNG file; `done` gets the outcome on the main thread.
    void save_snapshot(const std::filesystem::path& png, std::function<void(Result<void>)> done);
    // Evaluates `script` in the page; `done` gets the value as JSON text (on the main thread).
    void evaluate(const std::string& script, std::function<void(Result<std::string>)> done);
    // The panel flags as GTK holds them: keep-above, accept-focus, focus-on-map, skip-taskbar, skip-pager.
    struct PanelFlags {
        bool keep_above = false;
        bool accept_focus = true;
        bool focus_on_map = true;
        bool skip_taskbar = false;
        bool skip_pager = false;
        bool sticky = false;
    };
    PanelFlags panel_flags() const;

    // Called from GTK's signals (main thread).
    void page_message(const std::string& text);
    void load_started();
    void load_committed();
    // Whether the main frame may go on loading `address`, the address that answered; asks the navigation
    // hook once per address of a load.
    bool route_load(const std::string& address);
    // Whether a redirect to `target` may be followed: the main frame's asks about the address that answered
    // with it, a sub-frame's goes on.
    bool route_redirect(const std::string& target);
    // Whether WebKit shows its error page: not for a load the hook refused.
    bool load_failed(bool before_commit, bool given_up, const std::string& address);
    bool decide_navigation(const std::string& url);
    bool decide_new_window(const std::string& url);
    void request_close();
    void configured();
    void activity_changed();
    void scale_changed();
    void window_state_changed(unsigned new_state);
    void widget_destroyed();
    // Destroys the widgets without a close request (the application ends). Main thread.
    void destroy();

private:
    void dispatch(const WindowEvent& event);
    // Detaches this object from its widgets' signals and lets go of them.
    void disconnect();
    bool alive() const { return window_ != nullptr; }
    Result<void> need_alive() const;
    double scale() const;
    void run_script(const std::string& script);
    void answer_page(std::uint64_t generation, std::uint64_t call, const PageAnswer& answer);
    // Puts the page scripts in place for the next document, its bridge with a new key and tag.
    void install_scripts();

    GtkBackend& backend_;
    const std::string label_;
    WindowOptions options_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool always_on_top_ = false;
    bool focused_ = false;
    bool panel_ = false;
    bool sticky_ = false;
    unsigned state_ = 0;
    PhysicalPosition last_position_;
    PhysicalSize last_size_;
    double last_scale_ = 1.0;
    WebKitUserContentManager* content_ = nullptr;  // the web view's
    // Each committed page load starts a generation; answers and event subscriptions belong to one.
    std::uint64_t generation_ = 0;
    // The key and tag of the committed document, those handed to the next one, and where it came from.
    std::string key_, tag_;
    std::string next_key_, next_tag_;
    PageOrigin origin_{false, ""};
    bool provisional_ = false;       // a main-frame load is under way and has not committed
    bool unkeyed_written_ = false;   // this document's first message without its key was written
    // The address of the main frame's load under way that the navigation hook was last asked about, and its
    // answer. A refusal ends the load, so nothing is asked after it.
    std::optional<std::pair<std::string, bool>> routed_;

    std::set<std::string> listened_;
    std::vector<std::shared_ptr<WindowEventHandler>> handlers_;
};

}  // namespace tandrel::shell::gtk
