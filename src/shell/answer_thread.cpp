/*
 * Runs posted functions one after another on a thread of its own. post() and stop() change the
 * queue under its mutex and wake the thread, which takes one answer out and runs it with the lock
 * released, so an answer may itself call either of them.
 */
#include "shell/answer_thread.hpp"

#include "diagnostics/diagnostics.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace tandrel::shell {

struct AnswerThread::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> answers;
    bool stopped = false;
};

AnswerThread::AnswerThread() : queue_(std::make_shared<Queue>()) {
    thread_ = std::thread([queue = queue_] {
        for (;;) {
            std::function<void()> answer;
            {
                std::unique_lock lock(queue->mutex);
                queue->wake.wait(lock, [&] { return queue->stopped || !queue->answers.empty(); });
                // The wait ends with an empty queue only after a stop, so this return comes once
                // everything queued has run.
                if (queue->answers.empty()) return;
                answer = std::move(queue->answers.front());
                queue->answers.pop_front();
            }
            try {
                answer();
            } catch (const std::exception& e) {
                diagnostics::write("a dialog's answer failed: {}", e.what());
            } catch (...) {
                diagnostics::write("a dialog's answer failed");
            }
        }
    });
}

AnswerThread::~AnswerThread() { stop(); }

bool AnswerThread::post(std::function<void()> answer) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->stopped) return false;
        queue_->answers.push_back(std::move(answer));
    }
    queue_->wake.notify_all();
    return true;
}

void AnswerThread::stop() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopped = true;
    }
    queue_->wake.notify_all();
    if (!thread_.joinable()) return;
    // A thread that joins itself gets an error instead of an end. Once detached it is no longer
    // joinable, so the destructor's stop() returns early.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace tandrel::shell
