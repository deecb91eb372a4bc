/*
 * Moves termination signals out of the signal handler by way of a pipe. The handler writes one
 * byte, and a watcher thread polling the other end runs the callback, where ordinary code is
 * allowed. A second pipe tells the watcher to end. The global write descriptor links handler and
 * watcher and also marks that one is installed.
 */
#include "shell/signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tandrel::shell {
namespace {

std::atomic<int> signal_pipe_write{-1};

void on_termination(int) {
    int fd = signal_pipe_write.load();
    if (fd >= 0) {
        // write may be called in a signal handler, unlike locks or allocation. If the pipe is full
        // the byte is lost without harm, since the bytes already in it wake the watcher.
        char byte = 1;
        [[maybe_unused]] auto ignored = ::write(fd, &byte, 1);
    }
}

}  // namespace

struct TerminationSignals::State {
    int pipe_fds[2] = {-1, -1};
    int stop_fds[2] = {-1, -1};
    struct sigaction old_int {};
    struct sigaction old_term {};
    std::thread watcher;
};

std::unique_ptr<TerminationSignals> TerminationSignals::install(std::function<void()> on_signal) {
    std::unique_ptr<TerminationSignals> out(new TerminationSignals());
    auto state = std::make_unique<State>();
    // The signal pipe is non-blocking at both ends: the handler must not hang on a full pipe, and
    // the watcher's drain loop ends when the pipe is empty.
    if (::pipe2(state->pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(state->stop_fds, O_CLOEXEC) != 0) return nullptr;
    int expected = -1;
    if (!signal_pipe_write.compare_exchange_strong(expected, state->pipe_fds[1])) return nullptr;
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &state->old_int);
    ::sigaction(SIGTERM, &action, &state->old_term);
    int read_fd = state->pipe_fds[0];
    int stop_fd = state->stop_fds[0];
    state->watcher = std::thread([read_fd, stop_fd, on_signal = std::move(on_signal)] {
        for (;;) {
            pollfd entries[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (entries[1].revents != 0) return;
            char drain[64];
            // Signals that arrive close together merge: three bytes waiting here lead to one
            // callback.
            while (::read(read_fd, drain, sizeof drain) > 0) {
            }
            // An exception leaving a thread's function would end the whole process.
            try {
                on_signal();
            } catch (...) {
            }
        }
    });
    out->state_ = std::move(state);
    return out;
}

TerminationSignals::~TerminationSignals() {
    if (!state_) return;
    ::sigaction(SIGINT, &state_->old_int, nullptr);
    ::sigaction(SIGTERM, &state_->old_term, nullptr);
    // Cleared before the pipe is closed, so a handler that starts later finds no descriptor; it
    // also lets a later install succeed.
    signal_pipe_write.store(-1);
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(state_->stop_fds[1], &byte, 1);
    if (state_->watcher.joinable()) {
        if (state_->watcher.get_id() == std::this_thread::get_id()) {
            state_->watcher.detach();
        } else {
            state_->watcher.join();
        }
    }
    for (int fd : {state_->pipe_fds[0], state_->pipe_fds[1], state_->stop_fds[0], state_->stop_fds[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace tandrel::shell
