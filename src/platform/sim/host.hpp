#pragma once

// The simulated host: the one process-wide stand-in for the operating system behind every call of
// src/platform. Tests make a host, install it, shape its world, and look at what the code under test did:
//
//   auto clock = runtime::VirtualClock::create();
//   sim::ScopedHost host{clock};              // installed until the end of the scope
//   host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
//   host->start_input(700);
//   host->fail_next(sim::Operation::get_property_data, core_audio::status::bad_parameter,
//                   core_audio::system_object, core_audio::selector::process_object_list);
//   ... run the code ...
//   EXPECT_EQ(host->calls_of(sim::Operation::get_property_data).size(), 3);
//
// Every call into the host is logged (operation, object, selector, scope, result) and may be made to fail
// by the fault plan. A scenario's actions take effect on the first call into the host at or after their
// time on the host's clock (virtual in tests), so what the code sees depends only on that clock.
//
// The host is its areas (README.md in this folder): the core (core.hpp: log, faults, scenario), processes
// and applications, audio objects and devices, windows, permissions, and the capture side behind media().
// Each area's calls are the host's own: host->add_process() is Processes::add_process().
//
// The host answers from any thread. Completion blocks are called with no lock held.

#include "platform/host.hpp"
#include "platform/sim/audio_objects.hpp"
#include "platform/sim/core.hpp"
#include "platform/sim/launches.hpp"
#include "platform/sim/media_host.hpp"
#include "platform/sim/permissions.hpp"
#include "platform/sim/processes.hpp"
#include "platform/sim/scenario.hpp"
#include "platform/sim/window_server.hpp"
#include "platform/sim/windows.hpp"
#include "platform/sim/world.hpp"
#include "runtime/clock.hpp"

#include <memory>

namespace tandrel::platform::sim {

class Host : public Core,
             public Processes,
             public AudioObjects,
             public Windows,
             public Permissions,
             public platform::Host {
public:
    explicit Host(std::shared_ptr<runtime::Clock> clock = runtime::real_clock());
    ~Host() override;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Displays, voices, taps, aggregate devices, IO procedures and screen-capture streams.
    MediaHost& media() { return media_; }
    // This program's executable and the launches of application bundles.
    Launches& launches() override { return launches_; }

    // The machine announces that it will sleep, or power off (a shutdown or restart): the shared
    // workspace's notification is posted on the calling thread.
    void will_sleep();
    void will_power_off();
    // The AppKit state of the shell's native windows (panels, levels, frames).
    NativeWindows& window_server() { return window_server_; }

    // What src/platform reaches through the installed host.
    HostProcesses& processes() override { return *this; }
    HostAudioObjects& audio_objects() override { return *this; }
    HostAudioHardware& audio_hardware() override { return media_; }
    HostScreenCapture& screen_capture() override { return media_; }
    HostPermissions& permissions() override { return *this; }
    HostNativeWindows& native_windows() override { return window_server_; }

private:
    MediaHost media_;
    Launches launches_;
    NativeWindows window_server_;
};

// The simulated host installed now; the process ends when none is (see platform/host.hpp).
std::shared_ptr<Host> installed();

// Installs a host for its lifetime and puts the previous one back when released.
class Installation {
public:
    explicit Installation(std::shared_ptr<Host> host) : installation_(std::move(host)) {}

private:
    HostInstallation installation_;
};

// A fresh host, installed until the end of the scope.
class ScopedHost {
public:
    explicit ScopedHost(std::shared_ptr<runtime::Clock> clock = runtime::real_clock())
        : host_(std::make_shared<Host>(std::move(clock))), installation_(host_) {}

    Host& operator*() const { return *host_; }
    Host* operator->() const { return host_.get(); }
    const std::shared_ptr<Host>& shared() const { return host_; }

private:
    std::shared_ptr<Host> host_;
    Installation installation_;
};

}  // namespace tandrel::platform::sim
