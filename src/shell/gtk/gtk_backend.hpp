#pragma once

// The shell backend for Linux desktops: GTK 3 windows that each host one WebKitGTK web view, tray icons
// through the indicator library, GTK message dialogs and the opener of GIO.
//
// GTK is used from one thread only, the thread that created the backend (the main thread). Every operation
// that other threads call is carried to it through `post`, and those that answer wait for the answer.
// The loop is either run whole (`run_loop`) or, after `begin`, stepped by the caller (`pump_until`), as the
// tests do.

#include "shell/answer_thread.hpp"
#include "shell/backend.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/opener.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GtkWidget GtkWidget;
typedef struct _GMainLoop GMainLoop;

namespace tandrel::shell::gtk {

class WebWindow;
class IndicatorTray;
class MediaRelay;

struct Options {
    // Replaces the XDG data home.
    std::optional<std::filesystem::path> data_home;
};

// A message dialog that is on screen, as tests see it.
struct OpenDialog {
    std::size_t id = 0;
    MessageDialog dialog;
};

class GtkBackend final : public Backend {
public:
    // Opens the display (DISPLAY or WAYLAND_DISPLAY) on the calling thread, which becomes the main thread.
    static Result<std::unique_ptr<GtkBackend>> create(Options options = {});
    ~GtkBackend() override;

    // Backend.
    void attach(BackendSink* sink) override;
    void register_uri_scheme(const std::string& scheme) override;
    void run_loop(const std::function<void()>& on_ready) override;
    void stop_loop() override;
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
    void release_all() override;
    void stop_services() override;
    void restart(std::vector<std::string> argv) override;

    // Runs the loop on the calling (main) thread until `done` holds; false when `limit` passes first or the
    // loop has ended. For a loop claimed with `begin`.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool stopped() const;

    // What tests reach: the windows and trays with their GTK side, the dialogs on screen, and a click on a
    // dialog's button (the first button answers true, the other false). Main thread.
    std::shared_ptr<WebWindow> web_window(std::string_view label) const;
    std::shared_ptr<IndicatorTray> indicator_tray(std::string_view id) const;
    std::vector<OpenDialog> open_dialogs() const;
    bool click_dialog_button(std::size_t id, bool confirm);
    // The whole screen as a PNG file.
    Result<void> save_screen(const std::filesystem::path& png) const;
    // A page that is slow to load: the answers to the pages' requests whose address `hold` picks are kept
    // back until `release_held_answers` hands them over in the order they came and ends the holding (at the
    // latest when the backend goes). Main thread.
    void hold_answers(std::function<bool(const std::string& url)> hold);
    void release_held_answers();
    std::size_t held_answers() const { return held_.size(); }

    // Runs `work` on the main thread and answers its result, waiting for it when called elsewhere.
    template <typename F>
    auto on_main(F&& work) -> decltype(work());

    // Used by the windows.
    BackendSink* sink() const { return sink_; }
    // For answers that may come after the backend has gone.
    const std::shared_ptr<MainQueue>& queue() const { return queue_; }
    WebKitWebContext* web_context() const { return context_; }
    void forget_window(const std::string& label);
    bool serves_scheme(const std::string& scheme) const;
    // The script that lets media elements of a window's pages play from the shell's schemes; empty without
    // the relay.
    std::string media_script(const std::string& window) const;
    std::optional<Monitor> monitor_at_point(PhysicalPosition position) const;

private:
    explicit GtkBackend(Options options);
    static void on_scheme_request(WebKitURISchemeRequest* request, void* self);
    void serve_scheme_request(WebKitURISchemeRequest* request);
    std::vector<Monitor> monitors() const;

    Options options_;
    BackendSink* sink_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::set<std::string> schemes_;
    std::unique_ptr<MediaRelay> relay_;
    std::filesystem::path icon_dir_;

    std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();

    // Main thread only.
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
    std::map<std::string, std::shared_ptr<IndicatorTray>, std::less<>> trays_;
    struct Shown {
        MessageDialog dialog;
        GtkWidget* widget = nullptr;
        DialogAnswer answer;
    };
    std::map<std::size_t, Shown> dialogs_;
    std::size_t next_dialog_ = 0;
    std::optional<std::vector<std::string>> restart_with_;
    const Result<std::filesystem::path> own_program_ = own_executable();  // what a restart starts
    std::function<bool(const std::string&)> hold_;
    std::vector<std::function<void()>> held_;


    mutable std::mutex registry_mutex_;   // guards the copies of windows_ and trays_ that other threads read
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> window_index_;
    std::map<std::string, std::shared_ptr<IndicatorTray>, std::less<>> tray_index_;

    AnswerThread answers_;  // last: it stops first, while what the answers reach is still there
};

template <typename F>
auto GtkBackend::on_main(F&& work) -> decltype(work()) {
    using R = decltype(work());
    if (is_main_thread()) return work();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // The work alone holds the promise: dropped unrun (the loop has ended), it tells the waiting future.
    auto posted = post([promise = std::move(promise), &work] { promise->set_value(work()); });
    if (!posted) return posted.error();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("the event loop ended before the window system answered");
    }
}

}  // namespace tandrel::shell::gtk
