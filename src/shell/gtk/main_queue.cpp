#include "shell/gtk/main_queue.hpp"

#include "diagnostics/diagnostics.hpp"

#include <glib.h>

#include <exception>

namespace tandrel::shell::gtk {

void MainQueue::claim() {
    std::lock_guard lock(mutex_);
    main_ = std::this_thread::get_id();
}

bool MainQueue::is_main_thread() const {
    std::lock_guard lock(mutex_);
    return main_ == std::this_thread::get_id();
}

bool MainQueue::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::size_t MainQueue::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

int MainQueue::drain(void* data) {
    auto* self = static_cast<std::shared_ptr<MainQueue>*>(data)->get();
    // What was due when the drain began runs now, one at a time from the queue itself (later work waits for
    // the next drain, after the window system's events): work still queued when the queue ends, by an
    // earlier work of this drain included, goes at once with `end` and never runs, which tells a thread
    // waiting for it.
    std::size_t due = 0;
    {
        std::lock_guard lock(self->mutex_);
        due = self->queue_.size();
        self->scheduled_ = false;
    }
    for (; due > 0; --due) {
        std::function<void()> work;
        {
            std::lock_guard lock(self->mutex_);
            if (self->ended_ || self->queue_.empty()) break;
            work = std::move(self->queue_.front());
            self->queue_.pop_front();
        }
        try {
            work();
        } catch (const std::exception& e) {
            diagnostics::write("work on the main thread failed: {}", e.what());
        } catch (...) {
            diagnostics::write("work on the main thread failed");
        }
    }
    return G_SOURCE_REMOVE;
}

Result<void> MainQueue::post(std::function<void()> work) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return fail("the event loop has ended");
        queue_.push_back(std::move(work));
        schedule = !scheduled_;
        scheduled_ = true;
    }
    // One idle source drains the queue in order; it wakes the main context from any thread.
    if (schedule) {
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                        [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    }
    return ok();
}

void MainQueue::end() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
}

}  // namespace tandrel::shell::gtk
