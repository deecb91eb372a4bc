/*
 * Turns the login manager's sleep and shutdown signals into workspace notifications.
 * PowerSignals::start launches a thread with its own GLib context, waits until that thread has
 * connected and subscribed or failed, and then returns the owner or the error. While the loop
 * runs, on_signal is dispatched on that thread and posts from there. Destroying the owner destroys
 * State, which queues a quit, joins the thread and then drops the loop and context.
 */
#include "platform/logind.hpp"

#include "platform/workspace.hpp"

#include <gio/gio.h>

#include <future>
#include <thread>

namespace tandrel::platform::logind {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
               gpointer) {
    // g_variant_get requires a matching type, so a signal with other parameters is dropped before
    // it is unpacked.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    if (!starting) return;  // the machine is back, or the shutdown was called off
    std::string_view signal = name;
    auto& center = appkit::workspace_notification_center();
    if (signal == "PrepareForSleep") center.post(appkit::NSWorkspaceWillSleepNotification);
    if (signal == "PrepareForShutdown") center.post(appkit::NSWorkspaceWillPowerOffNotification);
}

}  // namespace

// The loop and context belong to the starting side and are freed here, while the thread itself
// opens, uses and releases the bus and both subscriptions.
struct PowerSignals::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint sleep = 0;
    guint shutdown = 0;
    std::thread thread;

    ~State() {
        // Quit from inside the loop: a quit before the loop has begun to run would be lost.
        if (loop) {
            // The context is not the destroying thread's default, so the call is queued as a
            // source that the loop's thread dispatches. After a failed connection no loop runs,
            // and the source goes away with the context.
            g_main_context_invoke_full(
                context, G_PRIORITY_DEFAULT,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop, nullptr);
        }
        // The thread uses the loop and the context until it returns, so both references are
        // dropped only after the join.
        if (thread.joinable()) thread.join();
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }
};

PowerSignals::PowerSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

PowerSignals::~PowerSignals() = default;

Result<std::unique_ptr<PowerSignals>> PowerSignals::start(std::optional<std::string> bus_address) {
    auto state = std::make_unique<State>();
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    std::promise<Result<void>> ready;
    auto connected = ready.get_future();
    State* raw = state.get();
    // Each path in the thread sets ready exactly once and does not touch it afterwards; a path
    // that skipped it would leave start waiting in get.
    state->thread = std::thread([raw, address = std::move(bus_address), &ready] {
        // Subscriptions dispatch on the thread-default context of the thread that makes them: this one.
        g_main_context_push_thread_default(raw->context);
        GError* error = nullptr;
        if (address) {
            // A connection by address needs the message bus flag to perform the bus's opening
            // handshake and receive a unique name.
            raw->bus = g_dbus_connection_new_for_address_sync(
                address->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        } else {
            raw->bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        }
        if (!raw->bus) {
            ready.set_value(fail("could not reach the system bus: {}", error ? error->message : "unknown error"));
            if (error) g_error_free(error);
            g_main_context_pop_thread_default(raw->context);
            return;
        }
        for (const char* name : {"PrepareForSleep", "PrepareForShutdown"}) {
            guint id = g_dbus_connection_signal_subscribe(raw->bus, kService, kManager, name, kPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
            (std::string_view(name) == "PrepareForSleep" ? raw->sleep : raw->shutdown) = id;
        }
        // Success is reported after both subscribe calls, so a caller that holds a PowerSignals
        // has its handlers in place.
        ready.set_value(ok());
        g_main_loop_run(raw->loop);
        // Unsubscribing needs the connection, so it comes before the unref.
        g_dbus_connection_signal_unsubscribe(raw->bus, raw->sleep);
        g_dbus_connection_signal_unsubscribe(raw->bus, raw->shutdown);
        g_object_unref(raw->bus);
        raw->bus = nullptr;
        g_main_context_pop_thread_default(raw->context);
    });
    auto result = connected.get();
    if (!result) return result.error();  // the thread has returned; State joins it
    return std::unique_ptr<PowerSignals>(new PowerSignals(std::move(state)));
}

}  // namespace tandrel::platform::logind
