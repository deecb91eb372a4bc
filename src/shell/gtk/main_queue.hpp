#pragma once

// Work handed to the main thread, run in the order it was posted. Shared with everything that may answer
// after the backend has gone (page answers, scheme responders from other threads): once the queue has
// ended, posting fails and nothing reaches the released window system.

#include "common/result.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tandrel::shell::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    MainQueue() : main_(std::this_thread::get_id()) {}

    // The calling thread becomes the main thread.
    void claim();
    bool is_main_thread() const;
    // Queues work; fails once the queue has ended.
    Result<void> post(std::function<void()> work);
    // Refuses later work and drops what is queued (outside the lock).
    void end();
    bool ended() const;
    // How much work waits to run (for tests).
    std::size_t queued() const;

private:
    static int drain(void* self);
    mutable std::mutex mutex_;
    std::thread::id main_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    bool ended_ = false;
};

}  // namespace tandrel::shell::gtk
