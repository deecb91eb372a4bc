#pragma once

// Keeps resume passes from overlapping: a pass tries to enter without waiting, and one that finds the gate
// taken does nothing at all. The permit goes back when the pass lets go of it, whichever way it ends.
//
//   auto permit = gate.try_enter();
//   if (!permit) return;     // another pass runs

#include "runtime/sync.hpp"

#include <optional>

namespace tandrel::upload::runner {

class PassGate {
public:
    PassGate() : semaphore_(1) {}
    PassGate(const PassGate&) = delete;
    PassGate& operator=(const PassGate&) = delete;

    std::optional<runtime::Permit> try_enter() { return semaphore_.try_acquire(); }
    bool is_free() const { return semaphore_.available() == 1; }

private:
    runtime::Semaphore semaphore_;
};

}  // namespace tandrel::upload::runner
