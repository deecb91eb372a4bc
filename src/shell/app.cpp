/*
 * Builds an application around a backend, answers its pages and takes everything down again.
 * Builder::build fills one Core, which the App and its handles share, and attaches it to the
 * backend; App::run or App::start then leads to Core::on_ready, which runs the set-up step and
 * fires the ready event. Page calls pass the permission table before a handler sees them. An exit
 * goes through request_exit and finish_exit, where the first exit code wins, and Core::shutdown
 * then releases things in a fixed order, because handlers and states may hold handles on the Core
 * that owns them.
 */
#include "shell/app.hpp"

#include "shell/core.hpp"
#include "shell/core_commands.hpp"
#include "shell/opener.hpp"
#include "diagnostics/diagnostics.hpp"
#include "runtime/thread.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

namespace tandrel::shell {

// ---- Core ----

namespace detail {
namespace {

// Ends the process with `code` unless it is let go within `limit`. It waits on the real clock: it bounds
// how long the process takes to end, which a virtual clock that nothing moves any more never would.
class ExitWatchdog {
public:
    // The thread captures the stop channel, the limit and the code by value, so it needs nothing
    // from this object. When the wait runs out it calls _Exit, which runs no destructors or exit
    // handlers and so cannot get stuck on whatever is holding up the end.
    ExitWatchdog(runtime::Duration limit, int code) : stop_(runtime::real_clock()) {
        auto started = runtime::spawn_thread("exit-watchdog", runtime::real_clock(), [channel = stop_.channel(), limit, code] {
            if (channel.wait_for(limit)) return;
            diagnostics::write("the program did not end within {} ms of its exit; ending it now",
                               std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
            std::_Exit(code);
        });
        if (started) {
            thread_.emplace(std::move(*started));
        } else {
            diagnostics::write("the end of the program is not bounded: {}", started.error());
        }
    }
    ~ExitWatchdog() { stop_.request_stop(); }  // before the thread member joins
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

private:
    // Declared before the thread, so it is destroyed after the thread has been joined.
    runtime::StopSource stop_;
    std::optional<runtime::Thread<void>> thread_;
};

}  // namespace

// Answers a page's command: the permission check comes first, then the core commands, then the
// application's handler, which therefore cannot replace a core command. A handler that returns
// true has taken over the duty to resolve the call; false, or having no handler, is reported to
// the page as not found.
void Core::page_call(PageCall call) {
    // Keep a copy: the handler may move the call, and with it the resolver, into a task.
    Resolver resolver = call.resolver;
    if (!context.acl.allows(call.command, call.window, call.origin)) {
        resolver.reject(fmt::format("Command {} not allowed by ACL", call.command));
        return;
    }
    // Copied for the messages below, since a handler may have moved the call away by then.
    std::string command = call.command;
    bool taken = false;
    try {
        if (is_core_command(command)) {
            taken = handle_core_command(app(), call);
        } else if (invoke) {
            taken = invoke(app(), call);
        }
    } catch (const std::exception& e) {
        diagnostics::write(fmt::format("command {} failed: {}", command, e.what()));
        resolver.reject(fmt::format("Command {} failed: {}", command, e.what()));
        return;
    }
    if (!taken) resolver.reject(fmt::format("Command {} not found", command));
}

// Answers a request for an address scheme. The embedded pages are served right here; other schemes
// go to the handler registered for them, and an unknown scheme gets a 404.
void Core::uri_request(const std::string& scheme, UriRequest request, UriResponder responder) {
    if (scheme == kAssetScheme) {
        // The result has two layers: an error means the asset could not be read and gives 500,
        // while an empty optional means there is no such asset and gives 404.
        auto asset = context.assets.get(request.path == "/" ? "/index.html" : request.path);
        if (!asset) {
            diagnostics::write(fmt::format("could not serve {}: {}", request.path, asset.error()));
            responder.respond(UriResponse{500, {}, {}, nullptr});
        } else if (!asset->has_value()) {
            responder.respond(UriResponse{404, {{"Content-Type", "text/plain"}}, "not found", nullptr});
        } else {
            responder.respond(UriResponse{200, {{"Content-Type", (*asset)->mime_type}}, std::move((*asset)->bytes), nullptr});
        }
        return;
    }
    auto found = schemes.find(scheme);
    if (found == schemes.end()) {
        responder.respond(UriResponse{404, {}, {}, nullptr});
        return;
    }
    try {
        // The responder is passed on without a move, so the catch block can still answer with 500
        // if the handler throws.
        found->second(app(), std::move(request), responder);
    } catch (const std::exception& e) {
        diagnostics::write(fmt::format("the {} handler failed: {}", scheme, e.what()));
        responder.respond(UriResponse{500, {}, {}, nullptr});
    }
}

// Exceptions from the hook end here, so the steps that follow in the callers, such as
// finish_exit() after an exit request, still run.
void Core::fire(const RunEvent& event) {
    if (!hook) return;
    try {
        hook(app(), event);
    } catch (const std::exception& e) {
        diagnostics::write(fmt::format("the run-event hook failed: {}", e.what()));
    } catch (...) {
        diagnostics::write("the run-event hook failed");
    }
}

void Core::reopen(bool has_visible_windows) { fire(RunEvent::reopen(has_visible_windows)); }

// Lets the hook object to an exit before it happens. A missing code is passed to the hook as
// missing and becomes 0 only when the exit goes ahead.
void Core::request_exit(std::optional<int> code) {
    {
        // The lock is let go before the hook is called, so the hook can use methods that take it,
        // such as exit_code().
        std::lock_guard lock(mutex_);
        if (exiting_) return;
    }
    auto event = RunEvent::exit_requested(code);
    fire(event);
    if (event.exit_prevented()) return;
    finish_exit(code.value_or(0));
}

void Core::finish_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // Checked again although request_exit() did so, because another exit may have been
        // completed while the hook ran. Test and set share one lock, so only one caller goes on to
        // stop the loop and fire the exit event, and later codes are ignored.
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
    }
    // The loop ends before the hook hears of the exit: the hook may join a thread that is waiting for the
    // main thread, and that thread's question, dropped unrun, is answered with a failure at once, as is every
    // later one.
    backend->stop_loop();
    fire(RunEvent::exit(code));
}

// Unlike request_exit(), this fires no exit request, so the hook cannot prevent it. Once an exit
// is under way the restart is dropped.
void Core::request_restart() {
    {
        std::lock_guard lock(mutex_);
        if (exiting_) return;
        restart_ = true;
    }
    // The socket has to be gone before the new process starts, or that process could hand its
    // launch to this one.
    cleanup_guards();
    finish_exit(0);
    backend->restart(argv);
}

// Runs the set-up step and then announces readiness. A returned error and a thrown exception are
// treated alike: the exit code becomes 1, the loop is stopped and the ready event is never fired.
Result<void> Core::on_ready() {
    if (setup) {
        Result<void> done = ok();
        try {
            done = setup(app());
        } catch (const std::exception& e) {
            done = fail("{}", e.what());
        }
        if (!done) {
            diagnostics::write(fmt::format("Failed to setup app: {}", done.error()));
            finish_exit(1);
            return done;
        }
    }
    fire(RunEvent::ready());
    return ok();
}

std::optional<int> Core::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

bool Core::restart_requested() const {
    std::lock_guard lock(mutex_);
    return restart_;
}

// Reached from a restart, from AppHandle::cleanup_before_exit() and again from shutdown(), so what
// it does must bear repeating.
void Core::cleanup_guards() {
    signals.reset();
    // A new process must not hand its launch to this one, which is about to end.
    if (single_instance) single_instance->remove_socket();
}

// Takes the application down in dependency order. App::run calls it and the App's destructor calls
// it again, so a step added here has to tolerate a second pass.
void Core::shutdown() {
    cleanup_guards();
    // From here nothing runs on the main thread, so a task or a dialog answer waiting for it is told at once
    // instead of holding up the joins below.
    backend->stop_loop();
    // Lives until the end of this function, so its limit covers the joins and also the destructors
    // of the states and handlers released below.
    ExitWatchdog watchdog(shutdown_limit, exit_code().value_or(0));
    // Tasks and dialog answers hold application handles and look up managed states: they end before the
    // states go. The runtime is stopped and joined here, on the main thread; a task releasing the last
    // handle on one of the runtime's own threads would otherwise destroy the runtime from inside it.
    if (runtime && runtime::Runtime::current() != runtime.get()) runtime->shutdown();
    backend->stop_services();
    // Managed states and handlers may hold application handles; dropping them breaks the cycle.
    states.clear();
    invoke = {};
    setup = {};
    hook = {};
    schemes.clear();
    bus.clear();
    backend->release_all();
}

}  // namespace detail

// ---- AppHandle ----

const Context& AppHandle::context() const { return core_->context; }
const PackageInfo& AppHandle::package() const { return core_->context.package; }
const std::vector<std::string>& AppHandle::args() const { return core_->argv; }
StateRegistry& AppHandle::states() const { return core_->states; }
runtime::Runtime& AppHandle::runtime() const { return *core_->runtime; }
std::shared_ptr<runtime::Runtime> AppHandle::shared_runtime() const { return core_->runtime; }

// build() refuses an empty identifier, which would make this the data home itself.
Result<std::filesystem::path> AppHandle::app_data_dir() const {
    auto home = core_->backend->data_home();
    if (!home) return home.error();
    return *home / core_->context.package.identifier;
}

Result<std::optional<Asset>> AppHandle::asset(std::string_view path) const { return core_->context.assets.get(path); }

bool AppHandle::is_main_thread() const { return core_->backend->is_main_thread(); }

// The result tells only whether the work was accepted. What the work throws is caught inside the
// posted function and does not reach the caller or the backend's loop; use post_and_wait() to
// learn of a failure.
Result<void> AppHandle::run_on_main_thread(std::function<void()> work) const {
    return core_->backend->post([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            diagnostics::write(fmt::format("work on the main thread failed: {}", e.what()));
        } catch (...) {
        }
    });
}

// Blocks the calling thread until the work has run or been dropped. Where the backend queues
// posted work, a call from the main thread would wait for itself.
Result<void> AppHandle::post_and_wait(std::function<void()> work) const {
    auto done = std::make_shared<std::promise<void>>();
    // Taken before the promise is moved into the posted function, after which `done` is empty
    // here.
    auto future = done->get_future();
    // The work alone holds the promise: dropped unrun (the loop has ended), it tells the waiting future.
    auto posted = core_->backend->post([work = std::move(work), done = std::move(done)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (!posted) return posted;
    // A promise destroyed without a value makes get() throw a future_error. That type is itself a
    // std::exception, so its handler has to come first.
    try {
        future.get();
    } catch (const std::future_error&) {
        return fail("the event loop ended before running the work");
    } catch (const std::exception& e) {
        return fail("work on the main thread failed: {}", e.what());
    }
    return ok();
}

void AppHandle::exit(int code) const {
    // The posted function owns a share of the Core, which therefore stays alive until the function
    // has run or been dropped, even if this handle goes first.
    auto core = core_;
    (void)core_->backend->post([core, code] { core->request_exit(code); });
}

void AppHandle::restart() const {
    auto core = core_;
    (void)core_->backend->post([core] { core->request_restart(); });
}

void AppHandle::cleanup_before_exit() const { core_->cleanup_guards(); }

// Checks the label and the page before the backend is asked, so a refused window leaves nothing
// behind.
Result<std::shared_ptr<Window>> AppHandle::create_window(WindowOptions options) const {
    if (options.label.empty()) return fail("a window needs a label");
    for (char c : options.label) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
        if (!fine) return fail("invalid window label {}", options.label);
    }
    if (core_->backend->window(options.label)) return fail("a window labelled {} exists already", options.label);
    // A wrong embedded path fails here, at creation, instead of showing up later as a 404 in the
    // window. Other kinds of page are passed on unchecked.
    if (auto* page = std::get_if<EmbeddedPage>(&options.page)) {
        auto asset = core_->context.assets.get(page->path);
        if (!asset) return asset.error();
        if (!asset->has_value()) return fail("no embedded page {}", page->path);
    }
    return core_->backend->create_window(std::move(options));
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const { return core_->backend->window(label); }
std::vector<std::shared_ptr<Window>> AppHandle::windows() const { return core_->backend->windows(); }
Result<std::optional<Monitor>> AppHandle::primary_monitor() const { return core_->backend->primary_monitor(); }
Result<std::vector<Monitor>> AppHandle::available_monitors() const { return core_->backend->available_monitors(); }

// Delivers to the windows first and then to the listeners inside the program. A window that fails
// does not keep the event from the rest.
Result<void> AppHandle::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
    if (!valid_event_name(event)) return fail("invalid event name {:?}", event);
    Result<void> outcome = ok();
    for (const auto& window : core_->backend->windows()) {
        auto delivered = window->deliver_event(event, payload);
        // Keeps the first failure: if the second and third of three windows fail, the caller gets
        // the second one's error.
        if (!delivered && outcome) outcome = std::move(delivered);
    }
    core_->bus.dispatch(Event{event, payload});
    return outcome;
}

// Reaches one window and not the program's own listeners, unlike emit(). A label that no window
// has counts as success.
Result<void> AppHandle::emit_to(std::string_view label, const std::string& event, const nlohmann::ordered_json& payload) const {
    if (!valid_event_name(event)) return fail("invalid event name {:?}", event);
    auto window = core_->backend->window(label);
    if (!window) return ok();
    return window->deliver_event(event, payload);
}

ListenerId AppHandle::listen(std::string event, EventListener listener) const {
    return core_->bus.listen(std::move(event), std::move(listener));
}

ListenerId AppHandle::once(std::string event, EventListener listener) const {
    return core_->bus.listen(std::move(event), std::move(listener), true);
}

void AppHandle::unlisten(ListenerId id) const { core_->bus.unlisten(id); }

Result<std::shared_ptr<TrayIcon>> AppHandle::create_tray(TrayOptions options) const {
    if (options.id.empty()) return fail("a tray icon needs an id");
    if (core_->backend->tray(options.id)) return fail("a tray icon with the id {} exists already", options.id);
    return core_->backend->create_tray(std::move(options));
}

std::shared_ptr<TrayIcon> AppHandle::tray(std::string_view id) const { return core_->backend->tray(id); }

Result<void> AppHandle::show_message(MessageDialog dialog, DialogAnswer answer) const {
    return core_->backend->show_message(std::move(dialog), std::move(answer));
}

Result<void> AppHandle::open_url(std::string_view url) const {
    auto checked = checked_open_url(url);
    if (!checked) return checked.error();
    // The backend gets what the check returned rather than the caller's text, so any change made
    // by the check takes effect.
    return core_->backend->open_url(*checked);
}

Result<void> AppHandle::open_path(const std::filesystem::path& path) const {
    auto checked = checked_open_path(path);
    if (!checked) return checked.error();
    return core_->backend->open_path(*checked);
}

// Gives a path only to the instance that owns the socket; without the single-instance guard, or in
// another role, there is none.
std::optional<std::filesystem::path> AppHandle::single_instance_socket() const {
    if (!core_->single_instance || core_->single_instance->role() != SingleInstance::Role::Primary) return std::nullopt;
    return core_->single_instance->socket_path();
}

void AppHandle::remove_single_instance_socket() const {
    if (core_->single_instance) core_->single_instance->remove_socket();
}

// ---- App ----

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
    // A moved-from App has no Core and must not shut anything down.
    if (core_) core_->shutdown();
}

AppHandle App::handle() const { return AppHandle(core_); }

bool App::handed_over() const {
    return core_->single_instance && core_->single_instance->role() == SingleInstance::Role::HandedOver;
}

// A launch that was handed over returns 0 at once, without running the loop, the set-up step or
// the hook. Otherwise this returns after shutdown() is complete, so handles used later find the
// handlers and states cleared.
int App::run(RunEventHook hook) {
    if (handed_over()) return 0;
    core_->hook = std::move(hook);
    auto core = core_;
    core_->backend->run_loop([core] { (void)core->on_ready(); });  // a failed set-up ends the loop with 1
    // A loop that ended without finish_exit() has left no code, which counts as 0.
    int code = core_->exit_code().value_or(0);
    core_->shutdown();
    return code;
}

// Returns as soon as the set-up is over, where run() stays in the loop, and leaves shutdown() to
// the destructor. A failed set-up is returned as an error and also recorded as exit code 1.
Result<void> App::start(RunEventHook hook) {
    if (handed_over()) return fail("this launch was handed to the running instance");
    core_->hook = std::move(hook);
    auto core = core_;
    auto begun = core_->backend->begin();
    if (!begun) return begun;
    return core->on_ready();
}

std::optional<int> App::exit_code() const { return core_->exit_code(); }

// ---- Builder ----

struct Builder::Parts {
    std::vector<std::string> argv;
    std::string cwd;
    bool single_instance = false;
    SecondInstanceCallback on_second_instance;
    std::optional<std::filesystem::path> runtime_dir;
    std::map<std::string, UriSchemeHandler, std::less<>> schemes;
    InvokeHandler invoke;
    SetupStep setup;
    bool signals = false;
    std::shared_ptr<runtime::Runtime> runtime;
    runtime::Duration shutdown_limit = kShutdownLimit;
};

Builder::Builder() : parts_(std::make_shared<Parts>()) {
    std::error_code ignored;
    // The overload with an error code does not throw; if the directory cannot be read, the path
    // stays empty.
    parts_->cwd = std::filesystem::current_path(ignored).string();
}

Builder& Builder::args(std::vector<std::string> argv) {
    parts_->argv = std::move(argv);
    return *this;
}

Builder& Builder::working_dir(std::string cwd) {
    parts_->cwd = std::move(cwd);
    return *this;
}

Builder& Builder::single_instance(SecondInstanceCallback callback, std::optional<std::filesystem::path> runtime_dir) {
    parts_->single_instance = true;
    parts_->on_second_instance = std::move(callback);
    parts_->runtime_dir = std::move(runtime_dir);
    return *this;
}

Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, UriSchemeHandler handler) {
    // Registering a scheme again replaces its earlier handler. The scheme of the embedded pages is
    // accepted here and refused in build().
    parts_->schemes[std::move(scheme)] = std::move(handler);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    parts_->invoke = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    parts_->setup = std::move(step);
    return *this;
}

Builder& Builder::handle_termination_signals(bool enabled) {
    parts_->signals = enabled;
    return *this;
}

Builder& Builder::runtime(std::shared_ptr<runtime::Runtime> runtime) {
    parts_->runtime = std::move(runtime);
    return *this;
}

Builder& Builder::shutdown_limit(runtime::Duration limit) {
    parts_->shutdown_limit = limit;
    return *this;
}

// Every refusal comes before the Core exists, so a failed build has not attached or registered
// anything with the backend. The settings are copied out of the builder, not moved.
Result<App> Builder::build(Context context, std::unique_ptr<Backend> backend) {
    if (!backend) return fail("no shell backend");
    if (context.package.identifier.empty()) return fail("the application context has no identifier");
    for (const auto& [scheme, handler] : parts_->schemes) {
        if (scheme == kAssetScheme) return fail("the scheme {} serves the embedded pages", scheme);
    }
    auto core = std::make_shared<detail::Core>();
    core->context = std::move(context);
    core->argv = parts_->argv;
    core->cwd = parts_->cwd;
    core->backend = std::move(backend);
    // A runtime supplied by the caller is shut down with the application, just like one made here.
    core->runtime = parts_->runtime ? parts_->runtime : std::make_shared<runtime::Runtime>();
    core->shutdown_limit = parts_->shutdown_limit;
    core->invoke = parts_->invoke;
    core->setup = parts_->setup;
    core->schemes = parts_->schemes;
    // A plain pointer, because the Core owns the backend; an owning one would keep both alive for
    // good.
    core->backend->attach(core.get());
    core->backend->register_uri_scheme(std::string(kAssetScheme));
    for (const auto& [scheme, handler] : core->schemes) core->backend->register_uri_scheme(scheme);

    // Termination requests are taken before the guard makes the socket: a request that came in between would
    // otherwise end the process by the signal's default action and leave the socket behind.
    if (parts_->signals) {
        // The Core owns the signal handling, so a shared pointer in its callback would be a cycle.
        std::weak_ptr<detail::Core> weak = core;
        core->signals = TerminationSignals::install([weak] {
            if (auto alive = weak.lock()) {
                (void)alive->backend->post([weak] {
                    // Locked a second time because the Core may have gone between posting and
                    // running.
                    if (auto again = weak.lock()) again->exit_requested();
                });
            }
        });
    }
    // The guard comes next: a second launch must create nothing the user sees.
    if (parts_->single_instance) {
        core->single_instance =
            SingleInstance::acquire(core->context.package.identifier, Launch{core->argv, core->cwd}, parts_->runtime_dir);
        // The App is returned without listening for launches, and run() and start() check the role
        // before they do any work.
        if (core->single_instance->role() == SingleInstance::Role::HandedOver) return App(core);
        if (core->single_instance->role() == SingleInstance::Role::Primary) {
            std::weak_ptr<detail::Core> weak = core;
            auto callback = parts_->on_second_instance;
            // Only the primary instance listens; one in any other remaining role runs without
            // hearing of later launches.
            core->single_instance->start_listening([weak, callback](Launch launch) {
                auto alive = weak.lock();
                // A launch that arrives after the Core has gone, or with no callback set, is
                // dropped.
                if (alive && callback) callback(alive->app(), std::move(launch.args), std::move(launch.cwd));
            });
        }
    }
    return App(core);
}

}  // namespace tandrel::shell
