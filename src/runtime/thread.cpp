#include "runtime/thread.hpp"

#include "runtime/detail/thread_context.hpp"
#include "diagnostics/diagnostics.hpp"

#include <pthread.h>

#include <cstdio>
#include <utility>

namespace tandrel::runtime {

namespace {
thread_local std::string t_thread_name;
// Linux keeps at most 15 bytes of a thread's name (16 with the terminator).
constexpr std::size_t os_name_limit = 15;
}  // namespace

std::string current_thread_name() { return t_thread_name; }

std::string os_thread_name(std::string_view name) {
    if (name.size() <= os_name_limit) return std::string(name);
    std::size_t cut = os_name_limit;
    // Step back over UTF-8 continuation bytes so the cut name stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string name) {
    // A name the OS refuses only costs readability in debuggers; the thread carries on.
    (void)pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    t_thread_name = std::move(name);
}

namespace detail {

void thread_started(const std::string& name, const std::shared_ptr<Clock>& clock) {
    set_current_thread_name(name);
    exchange_thread_clock(clock);
    // The spawner counted this thread as busy; it stays so until it first waits or ends.
    owe_work(*clock);
}

void thread_finished() {
    release_owed_work();
    exchange_thread_clock(nullptr);
}

void announce_thread_spawn(Clock& clock) { clock.work_started(); }

void cancel_thread_spawn(Clock& clock) { clock.work_finished(); }

std::string describe_thread_exception(const std::string& name, std::exception_ptr error) {
    std::string what = "unknown failure";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    diagnostics::write("thread {} failed: {}", name, what);
    return what;
}

}  // namespace detail

bool StopChannel::wait_for(Duration duration) const {
    if (!state_) return true;  // a channel of an empty source has nothing to wait for
    std::unique_lock lock(state_->point->mutex());
    return state_->point->wait_for(lock, *clock_, duration, [&] { return state_->stopped; });
}

bool StopChannel::wait_until(Instant deadline) const {
    if (!state_) return true;  // a channel of an empty source has nothing to wait for
    std::unique_lock lock(state_->point->mutex());
    return state_->point->wait_until(lock, *clock_, deadline, [&] { return state_->stopped; });
}

void StopChannel::wait() const {
    if (!state_) return;
    std::unique_lock lock(state_->point->mutex());
    state_->point->wait(lock, *clock_, [&] { return state_->stopped; });
}

bool StopChannel::stop_requested() const {
    if (!state_) return true;  // a channel of an empty source has nothing to wait for
    std::unique_lock lock(state_->point->mutex());
    return state_->stopped;
}

StopSource::StopSource(std::shared_ptr<Clock> clock)
    : state_(std::make_shared<detail::StopState>()), clock_(std::move(clock)) {}

StopSource::StopSource(StopSource&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), clock_(std::exchange(other.clock_, nullptr)) {}

StopSource& StopSource::operator=(StopSource&& other) noexcept {
    if (this != &other) {
        request_stop();
        state_ = std::move(other.state_);
        clock_ = std::move(other.clock_);
    }
    return *this;
}

StopSource::~StopSource() { request_stop(); }

void StopSource::request_stop() {
    if (!state_) return;  // moved from: the stop belongs to the source it moved to
    std::unique_lock lock(state_->point->mutex());
    state_->stopped = true;
    state_->point->notify_all();
}

bool StopSource::stop_requested() const {
    if (!state_) return false;
    std::unique_lock lock(state_->point->mutex());
    return state_->stopped;
}

StopChannel StopSource::channel() const { return StopChannel(state_, clock_); }

}  // namespace tandrel::runtime
