#pragma once

// The thread a backend answers its dialogs on. A dialog's answer may block (it can wait for the main
// thread, or show another dialog), so it never runs on the main thread; answers run one at a time, in the
// order the dialogs were answered.

#include <functional>
#include <memory>
#include <thread>

namespace tandrel::shell {

class AnswerThread {
public:
    AnswerThread();
    ~AnswerThread();

    AnswerThread(const AnswerThread&) = delete;
    AnswerThread& operator=(const AnswerThread&) = delete;

    // Queues `answer`; false once stopped (the answer is dropped unheard). An exception it throws is
    // written to the diagnostics and the next answer runs.
    bool post(std::function<void()> answer);

    // Runs the answers already queued, then ends the thread. From inside an answer it cannot wait for
    // itself: the thread finishes the queue on its own and ends.
    void stop();

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive this object after a stop from within
    std::thread thread_;
};

}  // namespace tandrel::shell
