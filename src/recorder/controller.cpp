/*
 * Decides on each tick whether a recording goes on, counts down or stops, from the time and the
 * two facts passed in. A start time arms the rules; the tick that answers Stop clears it, so later
 * ticks answer Nothing until the next start. The quiet mark survives between ticks and is dropped
 * when the microphone is held.
 */
#include "recorder/controller.hpp"

#include <chrono>

namespace tandrel::recorder {

namespace {

// From `from` to `to`; zero when the clock went backwards.
runtime::Duration since(runtime::Instant from, runtime::Instant to) {
    return to > from ? to - from : runtime::Duration::zero();
}

std::int64_t whole_seconds(runtime::Duration span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

TickAction Controller::tick(runtime::Instant now, bool microphone_held, bool app_running) {
    if (!start_) return tick_action::Nothing{};
    auto stop = [this](StopReason reason) -> TickAction {
        start_.reset();
        quiet_since_.reset();
        return tick_action::Stop{reason};
    };
    if (!app_running) return stop(StopReason::AppQuit);
    // Checked before the quiet rule, so the limit also ends a recording that "Keep recording" has
    // exempted from silences.
    if (whole_seconds(since(*start_, now)) >= kTimeLimitSeconds) return stop(StopReason::TimeLimit);
    if (microphone_held || keep_) {
        quiet_since_.reset();
        return tick_action::Nothing{};
    }
    if (!quiet_since_) quiet_since_ = now;
    const runtime::Duration quiet = since(*quiet_since_, now);
    const std::int64_t quiet_seconds = whole_seconds(quiet);
    if (quiet_seconds < kQuietBeforeCountdown) return tick_action::Nothing{};
    if (quiet_seconds < kQuietBeforeStop) {
        // 15 s minus the quiet time, rounded up to whole seconds.
        const runtime::Duration left = std::chrono::seconds(kQuietBeforeStop) - quiet;
        // 5.2 s of quiet leaves 9.8 s and shows 10; 14.9 s leaves 0.1 s and shows 1, never 0.
        const auto up = std::chrono::ceil<std::chrono::seconds>(left).count();
        return tick_action::Countdown{static_cast<std::uint32_t>(up)};
    }
    return stop(StopReason::MicrophoneQuiet);
}

void Controller::keep_recording() {
    keep_ = true;
    quiet_since_.reset();
}

}  // namespace tandrel::recorder
