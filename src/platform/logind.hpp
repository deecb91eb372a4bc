#pragma once

// On a Linux desktop the login manager announces sleep and power-off on the system bus: its signals
// PrepareForSleep(true) and PrepareForShutdown(true) are posted as the shared workspace's will-sleep and
// will-power-off notifications (`workspace.hpp`), so a lid closing or a shutdown ends a recording as on the
// Mac. The signals are only listened to; nothing is held back (no inhibitor is taken): the observers only
// send a command or set a flag, and a machine that sleeps meanwhile finishes the stop when it wakes.

#include "common/result.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tandrel::platform::logind {

class PowerSignals {
public:
    // Connects to the bus (the system bus, or the given address) and subscribes; a thread of its own runs
    // the bus's dispatching. Fails when the bus cannot be reached.
    static Result<std::unique_ptr<PowerSignals>> start(std::optional<std::string> bus_address = std::nullopt);
    ~PowerSignals();
    PowerSignals(const PowerSignals&) = delete;
    PowerSignals& operator=(const PowerSignals&) = delete;

    struct State;

private:
    explicit PowerSignals(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tandrel::platform::logind
