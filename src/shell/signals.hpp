#pragma once

#include <functional>
#include <memory>

namespace tandrel::shell {

// Turns SIGINT and SIGTERM into calls of `on_signal` on a thread of its own (never in the signal handler).
// One watcher per process; the handlers are restored when it is released.
class TerminationSignals {
public:
    static std::unique_ptr<TerminationSignals> install(std::function<void()> on_signal);
    ~TerminationSignals();

private:
    TerminationSignals() = default;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tandrel::shell
