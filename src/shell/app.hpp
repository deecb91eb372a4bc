#pragma once

// The desktop shell: `Builder` assembles it, `App` runs it, and `AppHandle` (cheap to copy, usable from any
// thread) is the application handle that set-up, commands, tasks and callbacks are given.

#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/dialog.hpp"
#include "shell/events.hpp"
#include "shell/page_call.hpp"
#include "shell/run_event.hpp"
#include "shell/single_instance.hpp"
#include "shell/state.hpp"
#include "shell/tray.hpp"
#include "shell/uri_scheme.hpp"
#include "shell/window.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tandrel::shell {

namespace detail {
class Core;

template <typename R>
struct MainResult {
    using type = Result<R>;
};
template <typename X>
struct MainResult<Result<X>> {
    using type = Result<X>;
};
template <typename P>
inline constexpr bool is_shared_ptr_v = false;
template <typename X>
inline constexpr bool is_shared_ptr_v<std::shared_ptr<X>> = true;
template <typename R>
inline constexpr bool is_result_v = false;
template <typename X>
inline constexpr bool is_result_v<Result<X>> = true;
}  // namespace detail

using RunEventHook = std::function<void(const AppHandle&, const RunEvent&)>;
using SetupStep = std::function<Result<void>(const AppHandle&)>;
using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

class AppHandle {
public:
    const Context& context() const;
    const PackageInfo& package() const;
    // The process's command line, the program path first.
    const std::vector<std::string>& args() const;

    // Managed state (see StateRegistry): the first registration of a type wins.
    template <typename T>
    bool manage(std::shared_ptr<T> value) const {
        return states().manage<T>(std::move(value));
    }
    // A value of its own; a shared pointer of any kind goes to the overload above (registering T, not the
    // pointer, whether it comes as a temporary or as a named pointer).
    template <typename T>
        requires(!std::is_pointer_v<std::remove_cvref_t<T>> && !detail::is_shared_ptr_v<std::remove_cvref_t<T>>)
    bool manage(T&& value) const {
        using V = std::remove_cvref_t<T>;
        return states().manage<V>(std::make_shared<V>(std::forward<T>(value)));
    }
    // Aborts with "state() called before manage() for {}" when T was never registered.
    template <typename T>
    T& state() const {
        return *states().get<T>();
    }
    template <typename T>
    std::shared_ptr<T> shared_state() const {
        return states().get<T>();
    }
    template <typename T>
    std::shared_ptr<T> try_state() const {
        return states().try_get<T>();
    }

    // The asynchronous runtime the application's tasks, timers and blocking jobs run on.
    runtime::Runtime& runtime() const;
    std::shared_ptr<runtime::Runtime> shared_runtime() const;

    // The application data folder: the data home joined with the identifier. Not created here.
    Result<std::filesystem::path> app_data_dir() const;
    // An embedded page, decompressed.
    Result<std::optional<Asset>> asset(std::string_view path) const;

    // The main thread.
    bool is_main_thread() const;
    Result<void> run_on_main_thread(std::function<void()> work) const;
    // Runs `work` on the main thread and answers its result: inline when called there, else it waits.
    // A work that answers a Result is answered as that Result.
    template <typename F>
    auto run_on_main_thread_and_wait(F&& work) const -> typename detail::MainResult<std::invoke_result_t<F&>>::type;

    // Asks the application to exit with `code`; the run-event hook sees ExitRequested with the code first.
    void exit(int code) const;
    // Ends the application and starts it again with this process's command line.
    void restart() const;
    // The clean-up the shell does before the process ends: listeners, trays, windows, the guard's socket.
    void cleanup_before_exit() const;

    // Windows.
    Result<std::shared_ptr<Window>> create_window(WindowOptions options) const;
    std::shared_ptr<Window> window(std::string_view label) const;
    std::vector<std::shared_ptr<Window>> windows() const;
    Result<std::optional<Monitor>> primary_monitor() const;
    Result<std::vector<Monitor>> available_monitors() const;

    // Events. `emit` reaches every window's page and every native listener; `emit_to` one window's page.
    Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) const;
    Result<void> emit_to(std::string_view window, const std::string& event, const nlohmann::ordered_json& payload) const;
    ListenerId listen(std::string event, EventListener listener) const;
    ListenerId once(std::string event, EventListener listener) const;
    void unlisten(ListenerId id) const;

    // Tray icons.
    Result<std::shared_ptr<TrayIcon>> create_tray(TrayOptions options) const;
    std::shared_ptr<TrayIcon> tray(std::string_view id) const;

    // A message dialog; returns once it is scheduled, the answer arrives on a thread of the dialog service.
    Result<void> show_message(MessageDialog dialog, DialogAnswer answer = {}) const;

    // Opens an http, https or mailto address, or a system settings address, with the system.
    Result<void> open_url(std::string_view url) const;
    // Opens a file or folder with its default application.
    Result<void> open_path(const std::filesystem::path& path) const;

    // The single-instance guard's socket, while this process holds it.
    std::optional<std::filesystem::path> single_instance_socket() const;
    void remove_single_instance_socket() const;

    friend bool operator==(const AppHandle& a, const AppHandle& b) { return a.core_ == b.core_; }

private:
    friend class detail::Core;
    friend class App;
    explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    StateRegistry& states() const;
    Result<void> post_and_wait(std::function<void()> work) const;

    std::shared_ptr<detail::Core> core_;
};

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    AppHandle handle() const;
    // A running instance took this launch; the caller ends the process with status 0 and sets nothing up.
    bool handed_over() const;

    // Runs set-up when the loop is ready, then the event loop; answers the exit code once it has ended.
    // A failing set-up prints "Failed to setup app: {}" and ends the loop with status 1.
    int run(RunEventHook hook);

    // For a backend that lets its loop be driven step by step (the headless one): set-up on the calling
    // thread, which becomes the main thread; the caller then pumps the backend. A failing set-up is
    // printed as in `run`, ends the loop with status 1 and is answered here.
    Result<void> start(RunEventHook hook);
    // The exit code once an exit went through.
    std::optional<int> exit_code() const;

private:
    friend class Builder;
    explicit App(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

// How long the process may take to end once its event loop has ended. A job that never returns (a write
// to a disk that stopped answering) would otherwise hold the runtime's join, and the process, for ever;
// past the limit the process ends with its exit code, as a kill would, and what reached the disk stays.
inline constexpr std::chrono::seconds kShutdownLimit{10};

class Builder {
public:
    Builder();
    // The process's command line, the program path first; set before `build`.
    Builder& args(std::vector<std::string> argv);
    Builder& working_dir(std::string cwd);
    // The single-instance guard; `runtime_dir` replaces XDG_RUNTIME_DIR.
    Builder& single_instance(SecondInstanceCallback callback,
                             std::optional<std::filesystem::path> runtime_dir = std::nullopt);
    Builder& register_asynchronous_uri_scheme(std::string scheme, UriSchemeHandler handler);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupStep step);
    // Catches SIGINT and SIGTERM and turns them into an exit request without a code.
    Builder& handle_termination_signals(bool enabled = true);
    // The runtime for the application's tasks; without one, a runtime on the real clock is made.
    Builder& runtime(std::shared_ptr<runtime::Runtime> runtime);
    // Replaces kShutdownLimit.
    Builder& shutdown_limit(runtime::Duration limit);

    // Builds the application. With a single-instance guard, a second launch is handed over here and the
    // answer is an App whose `handed_over()` is true.
    Result<App> build(Context context, std::unique_ptr<Backend> backend);

private:
    struct Parts;
    std::shared_ptr<Parts> parts_;
};

template <typename F>
auto AppHandle::run_on_main_thread_and_wait(F&& work) const -> typename detail::MainResult<std::invoke_result_t<F&>>::type {
    using R = std::invoke_result_t<F&>;
    if (is_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            work();
            return ok();
        } else {
            return work();
        }
    }
    if constexpr (std::is_void_v<R>) {
        return post_and_wait([&work] { work(); });
    } else {
        std::optional<R> out;
        auto posted = post_and_wait([&work, &out] { out.emplace(work()); });
        if (!posted) return posted.error();
        if (!out) return fail("the main thread did not run the work");
        return std::move(*out);
    }
}

}  // namespace tandrel::shell
