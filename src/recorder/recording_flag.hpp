#pragma once

// The recording flag: held from the moment a start request claims it until that recording's capture has
// ended (or the start gives up). While it is held a second start is refused, meeting prompts stay silent
// and no update installs; an update install holds it for its own duration.
//
// The recorder owns it; the prompt state holds a share of the same flag. One is registered as managed
// state the first time anyone asks for it (`shared_recording_flag`), whichever installer runs first.
//
//   auto flag = recorder::shared_recording_flag(app);
//   auto claim = recorder::RecordingFlagGuard::claim(flag);   // none: busy
//   ...                                                      // released when `claim` goes

#include "shell/app.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace tandrel::recorder {

class RecordingFlag {
public:
    // An atomic exchange of true: true when it was free and is now held by the caller.
    bool try_claim() noexcept { return !held_.exchange(true, std::memory_order_acq_rel); }
    void release() noexcept { held_.store(false, std::memory_order_release); }
    bool is_held() const noexcept { return held_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> held_{false};
};

// One claim of the flag; releasing it stores false. Movable, not copyable.
class RecordingFlagGuard {
public:
    static std::optional<RecordingFlagGuard> claim(std::shared_ptr<RecordingFlag> flag) {
        if (!flag || !flag->try_claim()) return std::nullopt;
        return RecordingFlagGuard(std::move(flag));
    }
    RecordingFlagGuard(RecordingFlagGuard&& other) noexcept : flag_(std::move(other.flag_)) {}
    RecordingFlagGuard& operator=(RecordingFlagGuard&& other) noexcept {
        if (this != &other) {
            release();
            flag_ = std::move(other.flag_);
        }
        return *this;
    }
    RecordingFlagGuard(const RecordingFlagGuard&) = delete;
    RecordingFlagGuard& operator=(const RecordingFlagGuard&) = delete;
    ~RecordingFlagGuard() { release(); }

    // Whether this claim still holds the flag.
    bool holds() const noexcept { return flag_ != nullptr; }
    // Gives the flag back now; later releases do nothing.
    void release() noexcept {
        if (flag_) flag_->release();
        flag_.reset();
    }

private:
    explicit RecordingFlagGuard(std::shared_ptr<RecordingFlag> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<RecordingFlag> flag_;
};

// The application's one flag, registered on first use.
inline std::shared_ptr<RecordingFlag> shared_recording_flag(const shell::AppHandle& app) {
    if (auto flag = app.try_state<RecordingFlag>()) return flag;
    (void)app.manage(std::make_shared<RecordingFlag>());  // the first registration wins a race
    return app.shared_state<RecordingFlag>();
}

}  // namespace tandrel::recorder
