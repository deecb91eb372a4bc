#pragma once

// What a platform backend (headless, GTK/WebKitGTK, AppKit/WebKit) provides to the shell. The shell's core
// adds the permission check, events, managed state and the run-event logic on top.

#include "common/result.hpp"
#include "shell/dialog.hpp"
#include "shell/geometry.hpp"
#include "shell/page_call.hpp"
#include "shell/tray.hpp"
#include "shell/uri_scheme.hpp"
#include "shell/window.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::shell {

class AppHandle;

// The shell core, as the backend calls it.
class BackendSink {
public:
    virtual ~BackendSink() = default;
    virtual AppHandle app() = 0;
    // A page called a command. Main thread.
    virtual void page_call(PageCall call) = 0;
    // A page asked for an address of a registered custom scheme. Any thread.
    virtual void uri_request(const std::string& scheme, UriRequest request, UriResponder responder) = 0;
    // The system asks the running application to reopen. Main thread.
    virtual void reopen(bool has_visible_windows) = 0;
    // The system asks the application to quit (also SIGINT and SIGTERM). Main thread.
    virtual void exit_requested() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual void attach(BackendSink* sink) = 0;
    // Announces a custom scheme that pages may load (the embedded pages' scheme included); its requests go to
    // the sink's `uri_request`. Called while the application is built, before any window exists.
    virtual void register_uri_scheme(const std::string& scheme) { (void)scheme; }

    // The event loop. `run_loop` calls `on_ready` once on the main thread when the loop is ready, then runs
    // posted work until `stop_loop`. The thread that calls it is the main thread.
    virtual void run_loop(const std::function<void()>& on_ready) = 0;
    // Ends the loop: work still queued is dropped and later posts fail. Any thread.
    virtual void stop_loop() = 0;
    // For a loop that is driven step by step (the headless one): claims the calling thread as the main
    // thread without running the loop.
    virtual Result<void> begin() { return fail("this shell backend runs its own event loop"); }
    virtual bool is_main_thread() const = 0;
    // Queues work for the main thread; fails once the loop has ended.
    virtual Result<void> post(std::function<void()> work) = 0;

    // The user's data home (on Linux the XDG data home), where the application data folder goes.
    virtual Result<std::filesystem::path> data_home() const = 0;

    virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

    virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
    virtual Result<std::vector<Monitor>> available_monitors() const = 0;

    virtual Result<std::shared_ptr<TrayIcon>> create_tray(TrayOptions options) = 0;
    virtual std::shared_ptr<TrayIcon> tray(std::string_view id) const = 0;

    virtual Result<void> show_message(MessageDialog dialog, DialogAnswer answer) = 0;

    // Opens an address, or a file or folder, with the system's default handler. The argument is already
    // checked; it is passed as one element of an argument vector, never through a command interpreter.
    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Result<void> open_path(const std::filesystem::path& path) = 0;

    // Runs what the backend's own threads still hold (answers of dialogs already answered), then stops those
    // threads; later answers are dropped. The shell calls it when the application ends, before it releases
    // the managed states those answers may use.
    virtual void stop_services() {}

    // Releases every window, tray icon and pending dialog answer with the handlers they hold; the shell
    // calls it once when the application ends.
    virtual void release_all() {}

    // Starts the program again with these arguments once the event loop has ended.
    virtual void restart(std::vector<std::string> argv) = 0;
};

}  // namespace tandrel::shell
