#pragma once

// The system behind the stand-in calls of this folder. On this system it is the simulated host
// (src/platform/sim, a library of its own that only tests, tools and the demo link); the program's code
// never sees it, it calls the stand-ins, which look up the installed host at every call.
//
// The host is made of areas, one interface each (host_processes.hpp, host_audio.hpp, host_screen_capture.hpp,
// host_permissions.hpp, host_launches.hpp, host_native_windows.hpp). A new area is a new interface header
// beside the stand-ins that reach it, and one accessor here.

#include <memory>

namespace tandrel::platform {

class HostProcesses;
class HostAudioObjects;
class HostAudioHardware;
class HostScreenCapture;
class HostPermissions;
class HostLaunches;
class HostNativeWindows;

class Host {
public:
    virtual ~Host() = default;

    virtual HostProcesses& processes() = 0;
    virtual HostAudioObjects& audio_objects() = 0;
    virtual HostAudioHardware& audio_hardware() = 0;
    virtual HostScreenCapture& screen_capture() = 0;
    virtual HostPermissions& permissions() = 0;
    virtual HostLaunches& launches() = 0;
    virtual HostNativeWindows& native_windows() = 0;
};

// The host installed last. Without one, a stand-in call is a fault of the program's start-up: it is
// reported ("platform: no host is installed") and the process ends.
std::shared_ptr<Host> installed_host();

// Installs a host for its lifetime and puts the previous one (or none) back when released.
class HostInstallation {
public:
    explicit HostInstallation(std::shared_ptr<Host> host);
    ~HostInstallation();
    HostInstallation(const HostInstallation&) = delete;
    HostInstallation& operator=(const HostInstallation&) = delete;

private:
    std::shared_ptr<Host> previous_;
};

}  // namespace tandrel::platform
