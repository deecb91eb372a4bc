#pragma once

// The machine going to sleep or powering off, as the shared workspace announces it. A sleep stops the live
// recording as any stop does (its file is finished and its upload goes on once the machine is awake); a
// power-off marks the quit that follows as one that must not ask.

#include "shell/app.hpp"

#include <functional>
#include <string>

namespace tandrel::recorder {

// Adds an observer of the workspace notification; the handler runs on the thread that posts it.
void observe(const shell::AppHandle& app, std::string notification, std::function<void()> handler);

// A stop for the sleep (ignored when nothing is live).
void on_will_sleep(const shell::AppHandle& app);
// Sets POWER_OFF_PENDING.
void on_will_power_off();

// The two observers, for the life of the application.
void install_power_observers(const shell::AppHandle& app);

}  // namespace tandrel::recorder
