#pragma once

// A shell backend without a screen: windows, trays, dialogs and the opener are plain records that tests (and
// the demo) inspect, and the test drives the application through it as the user and the system would: a
// page's command call, a window event, a menu click, a dialog answer, a reopen or quit request.
//
// Its event loop is a queue of work: `run_loop` serves it on the calling thread, or, after `begin`, the
// test serves it step by step with `pump`.

#include "shell/answer_thread.hpp"
#include "shell/backend.hpp"
#include "shell/headless/record_ring.hpp"

#include <condition_variable>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tandrel::shell::headless {

struct Options {
    // Replaces the XDG data home.
    std::optional<std::filesystem::path> data_home;
    // The attached monitors; the first is the primary one.
    std::vector<Monitor> monitors = {default_monitor()};
    // Labels of windows, and ids of tray icons, whose creation fails (to exercise failure paths).
    std::set<std::string> refuse_windows;
    std::set<std::string> refuse_trays;
    // Labels of windows that cannot be given the focus (set_focus fails).
    std::set<std::string> refuse_focus;
    // Makes the system refuse to open addresses (the opener's failure path).
    bool refuse_open_url = false;
    // How many of the newest records of each kind (events, dialogs, opened addresses; per window: scripts,
    // page loads, events) are kept for reading.
    std::size_t records_kept = 256;

    // 1440 x 900 points at scale 2, a 25-point menu bar.
    static Monitor default_monitor();
};

struct DeliveredEvent {
    std::string window;
    std::string event;
    nlohmann::ordered_json payload;
};

struct ShownDialog {
    std::size_t id = 0;
    MessageDialog dialog;
    bool answered = false;
};

struct Opened {
    enum class Kind { Url, Path };
    Kind kind;
    std::string target;
    friend bool operator==(const Opened&, const Opened&) = default;
};

class HeadlessBackend;

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
public:
    HeadlessWindow(HeadlessBackend& backend, WindowOptions options, double scale, PhysicalPosition position);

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
    Result<void> set_focusable(bool focusable) override;
    Result<void> set_skip_taskbar(bool skip) override;
    Result<void> set_visible_on_all_workspaces(bool all) override;
    Result<void> show_behind() override;

    Result<std::string> url() const override;
    Result<void> navigate(std::string url) override;
    Result<void> eval(std::string script) override;
    Result<void> deliver_event(const std::string& event, const nlohmann::ordered_json& payload) override;
    void on_window_event(WindowEventHandler handler) override;
    // The window itself stands for the platform's window object, so that the platform layer's simulated
    // host can keep its records per window.
    void* native_handle() const override { return const_cast<HeadlessWindow*>(this); }

    // What the tests read; the records are the newest ones (see Options::records_kept).
    const WindowOptions& options() const { return options_; }
    std::vector<std::string> scripts() const;         // evaluated in the page, in order
    std::vector<std::string> page_loads() const;      // addresses loaded, the first one included
    std::vector<DeliveredEvent> events() const;       // events delivered to this page
    // The events kept and how many were ever delivered, read together (the kept ones are the last of those).
    struct EventRecord {
        std::uint64_t delivered = 0;
        std::vector<DeliveredEvent> kept;
    };
    EventRecord event_record() const;
    int drags() const;
    bool focusable() const;
    bool skips_taskbar() const;
    bool on_all_workspaces() const;
    // How often the window was shown behind the others.
    int shown_behind() const;
    // The page of this window as the permission check sees it.
    PageOrigin origin() const;

    // Driven by the backend.
    bool follow_page_navigation(const std::string& url);
    NewWindowResponse page_opens_window(const std::string& url, const std::string& features);
    void dispatch(const WindowEvent& event);
    bool closed() const;

private:
    friend class HeadlessBackend;
    void set_focused_flag(bool focused);
    bool load(const std::string& url, bool ask_hook);

    HeadlessBackend& backend_;
    const std::string label_;
    WindowOptions options_;
    mutable std::mutex mutex_;
    std::string title_;
    bool visible_;
    bool focused_ = false;
    bool minimized_ = false;
    bool maximized_ = false;
    bool fullscreen_ = false;
    bool always_on_top_;
    bool closed_ = false;
    double scale_;
    LogicalSize inner_;
    std::optional<LogicalSize> min_inner_;
    PhysicalPosition position_;
    std::string url_;
    RecordRing<std::string> scripts_;
    RecordRing<std::string> loads_;
    RecordRing<DeliveredEvent> events_;
    int drags_ = 0;
    bool skip_taskbar_ = false;
    bool all_workspaces_;
    int shown_behind_ = 0;
    std::vector<std::shared_ptr<WindowEventHandler>> handlers_;
};

class HeadlessTray final : public TrayIcon {
public:
    explicit HeadlessTray(TrayOptions options);
    const std::string& id() const override { return id_; }
    Result<void> set_menu(Menu menu) override;
    Result<void> set_tooltip(std::string tooltip) override;
    Result<void> set_icon(std::optional<Image> icon) override;
    Result<void> set_icon_as_template(bool as_template) override;
    Result<void> set_visible(bool visible) override;

    Menu menu() const;
    std::string tooltip() const;
    std::optional<Image> icon() const;
    bool icon_as_template() const;
    std::size_t menu_changes() const;
    // Makes the next set_menu calls fail.
    void refuse_menus(bool refuse);

    const MenuEventHandler& menu_handler() const { return on_menu_; }
    const TrayIconEventHandler& icon_handler() const { return on_icon_; }

private:
    const std::string id_;
    MenuEventHandler on_menu_;
    TrayIconEventHandler on_icon_;
    mutable std::mutex mutex_;
    Menu menu_;
    std::string tooltip_;
    std::optional<Image> icon_;
    bool template_ = false;
    bool visible_ = true;
    std::size_t changes_ = 0;
    bool refuse_ = false;
};

class HeadlessBackend final : public Backend {
public:
    explicit HeadlessBackend(Options options = {});
    ~HeadlessBackend() override;

    // Backend.
    void attach(BackendSink* sink) override;
    void run_loop(const std::function<void()>& on_ready) override;
    void stop_loop() override;
    void stop_services() override;
    Result<void> begin() override;
    bool is_main_thread() const override;
    Result<void> post(std::function<void()> work) override;
    Result<std::filesystem::path> data_home() const override;
    Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
    std::shared_ptr<Window> window(std::string_view label) const override;
    std::vector<std::shared_ptr<Window>> windows() const override;
    Result<std::optional<Monitor>> primary_monitor() const override;
    Result<std::vector<Monitor>> available_monitors() const override;
    Result<std::shared_ptr<TrayIcon>> create_tray(TrayOptions options) override;
    std::shared_ptr<TrayIcon> tray(std::string_view id) const override;
    Result<void> show_message(MessageDialog dialog, DialogAnswer answer) override;
    Result<void> open_url(const std::string& url) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    void restart(std::vector<std::string> argv) override;
    void release_all() override;

    // The loop, step by step (after App::start): runs queued work on the calling thread until none is left.
    std::size_t pump();
    // Work waiting for the main thread (a test can step in between a thread's request and its run).
    std::size_t queued() const;
    // Pumps until `done` holds, waiting for work posted from other threads; false when `limit` passes first.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    bool stopped() const;

    // Driving, as the user or the system would. Work is queued for the main thread; pump to run it.
    // A page of window `label` calls `command`; its origin is the window's page unless given.
    std::future<PageAnswer> invoke(const std::string& label, const std::string& command,
                                   nlohmann::json args = nlohmann::json::object(),
                                   std::optional<PageOrigin> origin = std::nullopt);
    void fire_window_event(const std::string& label, WindowEvent event);
    // The page follows a link itself; answers whether the window let it.
    bool navigate_page(const std::string& label, const std::string& url);
    std::optional<NewWindowResponse> open_new_window(const std::string& label, const std::string& url,
                                                     const std::string& features = {});
    // False when the tray or an enabled item with that id does not exist.
    bool click_menu_item(const std::string& tray_id, const std::string& item_id);
    bool click_tray_icon(const std::string& tray_id, TrayIconEvent event = {});
    // Answers a shown dialog on the dialog service's thread; false when there is none with that id, it was
    // answered, or the application has ended.
    bool answer_dialog(std::size_t id, bool confirmed);
    void request_reopen();
    void request_quit();
    // A page asks for an address of a custom scheme (or of the embedded pages).
    std::future<UriResponse> fetch(const std::string& scheme, UriRequest request);
    void set_monitors(std::vector<Monitor> monitors);

    // Records: the newest ones (see Options::records_kept).
    std::vector<DeliveredEvent> events() const;
    std::vector<ShownDialog> dialogs() const;
    std::vector<Opened> opened() const;
    std::optional<std::vector<std::string>> restarted_with() const;
    std::shared_ptr<HeadlessWindow> headless_window(std::string_view label) const;
    std::shared_ptr<HeadlessTray> headless_tray(std::string_view id) const;
    // Labels of every window created, in order, closed ones included.
    std::vector<std::string> created_windows() const;

private:
    friend class HeadlessWindow;
    void record_event(DeliveredEvent event);
    void window_focused(HeadlessWindow& window);
    void window_unfocused(HeadlessWindow& window);
    void remove_window(const std::string& label);
    // Queues the window's handlers for an event, as the window system reports it.
    Result<void> post_window_event(std::shared_ptr<HeadlessWindow> window, WindowEvent event);
    // Queues a call into the shell's core for the main thread.
    Result<void> post_to_sink(std::function<void(BackendSink&)> call);
    std::optional<Monitor> monitor_at(PhysicalPosition position) const;

    Options options_;
    BackendSink* sink_ = nullptr;

    mutable std::mutex loop_mutex_;
    std::condition_variable loop_wake_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
    std::thread::id main_thread_;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
    std::vector<std::string> created_;
    std::map<std::string, std::shared_ptr<HeadlessTray>, std::less<>> trays_;
    std::string focused_;
    RecordRing<DeliveredEvent> events_;
    RecordRing<ShownDialog> dialogs_;
    std::size_t next_dialog_ = 0;
    std::map<std::size_t, DialogAnswer> dialog_answers_;  // of the dialogs not answered yet
    RecordRing<Opened> opened_;
    std::optional<std::vector<std::string>> restarted_with_;

    AnswerThread answers_;  // last: it stops first, while what the answers reach is still there
};

}  // namespace tandrel::shell::headless
