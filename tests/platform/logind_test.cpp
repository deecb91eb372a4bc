// The login manager's signals, sent on a private bus by a stand-in that owns its name, reach the
// workspace's observers as the two notifications; others do not.

#include "platform/logind.hpp"
#include "platform/workspace.hpp"
#include "testing/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

// A message bus of the test's own, ended by its process id.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder) : socket_(folder / "bus") {
        const std::string listen = "--address=unix:path=" + socket_.string();
        std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen};
        // The pointers refer into the strings of argv, so argv has to stay unchanged until the
        // spawn. The closing null is how the new program finds the end of its arguments.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // A failed spawn leaves the process id unspecified. Setting it to -1 makes the wait below,
        // up() and the destructor all treat the daemon as absent.
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto until = std::chrono::steady_clock::now() + 20s;
        // The socket file appears once the daemon has bound its address, so its presence ends the
        // wait. After 20 s the constructor returns regardless and up() gives the answer.
        while (pid_ > 0 && !std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Waiting after the signal reaps the child and makes sure the daemon has gone before the
    // test's folder, declared earlier and so destroyed later, is cleaned up.
    ~PrivateBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool up() const { return pid_ > 0 && std::filesystem::exists(socket_); }
    std::string address() const { return "unix:path=" + socket_.string(); }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

// Each call opens a separate connection with a unique bus name of its own, which lets one test
// play two different senders. The caller owns the reference; failure gives null, as no error is
// asked for.
GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

bool own(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // With flags of 0 a name that is already taken puts the caller in a queue, answered by 2. That
    // is a valid reply but not ownership, so only 1 counts.
    return answer == 1;  // the primary owner
}

void send(GDBusConnection* bus, const char* signal, bool value) {
    // The null destination makes this a broadcast, delivered to connections whose match rules fit.
    // The call takes over the floating variant, so nothing is released here.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", signal,
                                  g_variant_new("(b)", value ? TRUE : FALSE), nullptr);
    // Emitting only queues the message; the flush returns once it has been written to the socket.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// The counters are atomic so that the test can poll them while observers on another thread add to
// them. The observers share ownership, which keeps the counters alive as long as either is
// registered.
struct Seen {
    std::atomic<int> sleep{0};
    std::atomic<int> power_off{0};
};

TEST(LoginManager, ItsSleepAndShutdownSignalsArePostedAsTheWorkspaceNotifications) {
    tandrel::testing::TempDir folder;
    PrivateBus bus(folder.path());
    if (!bus.up()) GTEST_SKIP() << "no dbus-daemon here";

    auto& center = appkit::workspace_notification_center();
    auto seen = std::make_shared<Seen>();
    auto a = center.add_observer(std::string{appkit::NSWorkspaceWillSleepNotification}, [seen] { ++seen->sleep; });
    auto b = center.add_observer(std::string{appkit::NSWorkspaceWillPowerOffNotification}, [seen] { ++seen->power_off; });

    // The watcher starts while nobody on this new bus owns the login manager's name, so it has to
    // recognise an owner that appears later.
    auto watching = logind::PowerSignals::start(bus.address());
    ASSERT_TRUE(watching.has_value()) << watching.error().message;

    GDBusConnection* stranger = connect(bus.address());
    GDBusConnection* manager = connect(bus.address());
    ASSERT_NE(stranger, nullptr);
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(own(manager, "org.freedesktop.login1"));

    send(stranger, "PrepareForSleep", true);  // not the login manager: ignored
    send(manager, "PrepareForSleep", false);  // woken up: nothing to do
    send(manager, "PrepareForShutdown", false);
    send(manager, "PrepareForSleep", true);
    send(manager, "PrepareForShutdown", true);

    auto wait_until = [&](auto done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    };
    // Running out of time does not fail here; the counts compared at the end do.
    wait_until([&] { return seen->sleep >= 1 && seen->power_off >= 1; });
    // One more sleep, after everything above: once it is seen, all that came before has been handled.
    send(manager, "PrepareForSleep", true);
    wait_until([&] { return seen->sleep >= 2; });
    // One sleep from the first round and one from the last make 2. Counting the stranger's signal
    // or the manager's false one would make 3.
    EXPECT_EQ(seen->sleep.load(), 2);
    EXPECT_EQ(seen->power_off.load(), 1);

    // Watching ends before the connections and observers go, while the bus is still running.
    watching->reset();
    g_object_unref(stranger);
    g_object_unref(manager);
    center.remove_observer(a);
    center.remove_observer(b);
}

TEST(LoginManager, ABusThatCannotBeReachedIsAnError) {
    tandrel::testing::TempDir folder;
    // The address is well formed but nothing listens at that path, so the failure comes from
    // connecting and not from parsing.
    auto watching = logind::PowerSignals::start("unix:path=" + (folder.path() / "none").string());
    ASSERT_FALSE(watching.has_value());
    EXPECT_TRUE(watching.error().message.starts_with("could not reach the system bus: ")) << watching.error().message;
}

}  // namespace
}  // namespace tandrel::platform
