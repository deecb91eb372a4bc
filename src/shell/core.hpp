#pragma once

// The shell's core behind AppHandle: shared by every handle, owned by the App.

#include "shell/app.hpp"
#include "shell/signals.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace tandrel::shell::detail {

class Core final : public BackendSink, public std::enable_shared_from_this<Core> {
public:
    Context context;
    std::vector<std::string> argv;
    std::string cwd;
    std::shared_ptr<runtime::Runtime> runtime;
    runtime::Duration shutdown_limit = kShutdownLimit;
    std::unique_ptr<Backend> backend;
    StateRegistry states;
    EventBus bus;
    InvokeHandler invoke;
    SetupStep setup;
    RunEventHook hook;
    std::map<std::string, UriSchemeHandler, std::less<>> schemes;
    std::unique_ptr<SingleInstance> single_instance;
    std::unique_ptr<TerminationSignals> signals;

    AppHandle app() override { return AppHandle(shared_from_this()); }
    void page_call(PageCall call) override;
    void uri_request(const std::string& scheme, UriRequest request, UriResponder responder) override;
    void reopen(bool has_visible_windows) override;
    void exit_requested() override { request_exit(std::nullopt); }

    // Main thread. ExitRequested goes to the hook first; unless it is prevented the loop ends.
    void request_exit(std::optional<int> code);
    void finish_exit(int code);
    void request_restart();
    void fire(const RunEvent& event);
    // Called when the loop is ready: set-up, then Ready. A failed set-up ends the loop with status 1 and is
    // answered.
    Result<void> on_ready();

    std::optional<int> exit_code() const;
    bool restart_requested() const;
    // Main thread; once the loop has ended (again does nothing more). Stops the runtime and the backend's
    // services, then releases what keeps the core alive (managed states may hold handles).
    void shutdown();
    void cleanup_guards();

private:
    mutable std::mutex mutex_;
    std::optional<int> exit_code_;
    bool restart_ = false;
    bool exiting_ = false;
};

}  // namespace tandrel::shell::detail
