#pragma once

// Operations parked outside Asio's own queues (task waiters, virtual-clock timers) that a runtime must drop
// when it shuts down: their handlers own suspended coroutine frames, which would otherwise outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tandrel::runtime::detail {

class PendingOps {
public:
    // `drop` destroys the parked handler if it is still parked; it runs without any lock of this registry.
    std::uint64_t add(std::function<void()> drop);
    void remove(std::uint64_t id);
    void drop_all();

private:
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> ops_;
};

// The registry of the runtime running the caller; nullptr off the runtime.
std::shared_ptr<PendingOps> current_pending_ops();

}  // namespace tandrel::runtime::detail
