#pragma once

// The auto-stop rules of a recording, asked once a second by the session's recording loop: a call
// application that quits ends its recording at once, a microphone left free for 15 s ends it after a
// countdown from the fifth quiet second, and every recording ends after six hours. "Keep recording"
// suspends the quiet rule for the rest of the recording. Owned by the session's task; reads no clock.

#include "recorder/recorder_state.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace tandrel::recorder {

namespace tick_action {
struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
};
// Whole seconds left until the stop, 1 to 10.
struct Countdown {
    std::uint32_t seconds_left = 0;
    friend bool operator==(const Countdown&, const Countdown&) = default;
};
struct Stop {
    StopReason reason = StopReason::User;
    friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace tick_action

using TickAction = std::variant<tick_action::Nothing, tick_action::Countdown, tick_action::Stop>;

class Controller {
public:
    static constexpr std::int64_t kTimeLimitSeconds = 21'600;
    static constexpr std::int64_t kQuietBeforeCountdown = 5;
    static constexpr std::int64_t kQuietBeforeStop = 15;

    // The recording loop begins (after the first frame).
    void start(runtime::Instant now) { start_ = now; }
    TickAction tick(runtime::Instant now, bool microphone_held, bool app_running);
    // "Keep recording": later silences never stop this recording.
    void keep_recording();

private:
    std::optional<runtime::Instant> start_;
    std::optional<runtime::Instant> quiet_since_;
    bool keep_ = false;
};

}  // namespace tandrel::recorder
