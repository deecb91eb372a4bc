#include "platform/sim/media_host.hpp"

namespace tandrel::platform::sim {

// Screen capture joins the core before the hardware: of two deliveries due at one time, frames and screen
// audio come before IO cycles.
MediaHost::MediaHost(Core& core, Processes& processes, Windows& windows, Permissions& permissions,
                     AudioObjects& objects)
    : Sounds(core, objects),
      ScreenCapture(core, processes, windows, permissions, objects, static_cast<Sounds&>(*this)),
      AudioHardware(core, objects, static_cast<Sounds&>(*this)),
      core_(core) {}

}  // namespace tandrel::platform::sim
