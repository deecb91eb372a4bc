/*
 * Keeps the one registered session, its visible status and any exit being held, and lets other
 * threads reach all three. begin fills the sender slot and the status, send and send_to queue
 * commands through the slot, and unregister empties both again. Calls that name a caller do
 * nothing when the slot holds another channel, so a replaced session cannot touch its successor's
 * status. exit_request holds an exit while files are being finished; end_finishing or
 * expire_held_exit later lets it go. Registration ties unregister to the session's lifetime.
 */
#include "recorder/recorder_state.hpp"

#include "common/uuid.hpp"
#include "recorder/kind.hpp"

#include <array>
#include <chrono>

namespace tandrel::recorder {

namespace {

// An empty slot matches no caller, so a late call from a session already unregistered is refused.
bool holds(const std::optional<CommandSender>& slot, const CommandSender& caller) {
    return slot && runtime::same_channel(*slot, caller);
}

}  // namespace

std::string_view describe(StopReason reason) {
    // Indexed by the enum's value, so the order must follow StopReason; at throws for a value past
    // 6.
    static constexpr std::array<std::string_view, 7> names{"user",  "microphoneQuiet", "appQuit",      "timeLimit",
                                                           "sleep", "quit",            "captureFailed"};
    return names.at(static_cast<std::size_t>(reason));
}

std::uint8_t code_of(const Command& command) {
    if (auto* stop = std::get_if<command::Stop>(&command)) return static_cast<std::uint8_t>(stop->reason);
    // Stop is alternative 0 and has returned above, so KeepRecording gets 6 + 1 = 7, Pause 8 and
    // Resume 9. An eighth stop reason would take 7 and collide.
    return static_cast<std::uint8_t>(6 + command.index());
}

std::optional<CaptureStatus> status_of(const Live& live) {
    auto* recording = std::get_if<live::Recording>(&live);
    if (!recording) return std::nullopt;
    return CaptureStatus{recording->capture_id, recording->meeting_id, recording->app_name,
                         recording->title,      recording->elapsed_ms, recording->paused};
}

std::string RecorderState::begin(CommandSender sender, std::string_view app_id) {
    std::string capture_id = Uuid::random_v4().to_string();
    std::string app_name = kind::display_name(app_id);
    std::optional<CommandSender> replaced;  // released after the locks
    {
        std::lock_guard senders(sender_mutex_);
        replaced = std::move(sender_);
        sender_ = std::move(sender);
        // A quit queued for the replaced session must not end the new one.
        quit_pending_ = false;
        // Made before app_name is moved into the status below.
        std::string title = records::recording_title(app_id, app_name);
        std::lock_guard lives(live_mutex_);
        live_ = live::Recording{capture_id, std::move(app_name), std::move(title), std::nullopt, 0, false};
    }
    return capture_id;
}

bool RecorderState::send(Command command) {
    std::lock_guard senders(sender_mutex_);
    if (!sender_) return false;
    // Compared before the command is moved into the channel. The mark is set under the same lock,
    // so unregister sees it for a quit that was queued here.
    const bool quit = command == Command{command::Stop{StopReason::Quit}};
    if (!sender_->send(std::move(command))) return false;
    if (quit) quit_pending_ = true;
    return true;
}

bool RecorderState::send_to(std::string_view capture_id, Command command) {
    std::lock_guard senders(sender_mutex_);
    if (!sender_) return false;
    {
        std::lock_guard lives(live_mutex_);
        auto* recording = std::get_if<live::Recording>(&live_);
        // A closed status is refused too, although its sender is still registered.
        if (!recording || recording->capture_id != capture_id) return false;
    }
    return sender_->send(std::move(command));
}

void RecorderState::close(const CommandSender& caller) {
    std::lock_guard senders(sender_mutex_);
    if (!holds(sender_, caller)) return;
    std::lock_guard lives(live_mutex_);
    live_ = live::Closed{};
}

std::optional<CaptureStatus> RecorderState::report(const CommandSender& caller, runtime::Duration elapsed,
                                                   bool paused) {
    std::lock_guard senders(sender_mutex_);
    if (!holds(sender_, caller)) return std::nullopt;
    std::lock_guard lives(live_mutex_);
    if (auto* recording = std::get_if<live::Recording>(&live_)) {
        // Seconds and remainder are converted apart, and what is below a millisecond is dropped:
        // 2.3456789 s gives 2 * 1000 + 345678900 / 1000000 = 2345.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
        recording->elapsed_ms = static_cast<std::uint64_t>(whole.count()) * 1000 +
                                static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
        recording->paused = paused;
    }
    // Also nullopt for a registered session once close has run.
    return status_of(live_);
}

std::optional<CaptureStatus> RecorderState::status() const {
    std::lock_guard lives(live_mutex_);
    return status_of(live_);
}

bool RecorderState::is_live(const CommandSender& caller) const {
    std::lock_guard senders(sender_mutex_);
    if (!holds(sender_, caller)) return false;
    std::lock_guard lives(live_mutex_);
    return std::holds_alternative<live::Recording>(live_);
}

void RecorderState::adopt_meeting(const CommandSender& caller, std::string meeting_id) {
    std::lock_guard senders(sender_mutex_);
    if (!holds(sender_, caller)) return;
    std::lock_guard lives(live_mutex_);
    if (auto* recording = std::get_if<live::Recording>(&live_)) recording->meeting_id = std::move(meeting_id);
}

bool RecorderState::has_session() const {
    std::lock_guard senders(sender_mutex_);
    return sender_.has_value();
}

void RecorderState::begin_finishing() {
    std::lock_guard senders(sender_mutex_);
    // A count, not a flag: a later recording can start finishing while an earlier file is still
    // being written.
    ++files_finishing_;
}

RecorderState::HeldExit RecorderState::end_finishing() {
    std::lock_guard senders(sender_mutex_);
    if (files_finishing_ > 0) --files_finishing_;
    if (files_finishing_ > 0 || !exit_held_) return HeldExit::None;
    return let_go_held_exit_locked();
}

RecorderState::HeldExit RecorderState::expire_held_exit(std::uint64_t hold) {
    std::lock_guard senders(sender_mutex_);
    // The number keeps an old timer off a newer hold: if hold 1 was let go and a later exit became
    // hold 2, the timer for 1 changes nothing.
    if (!exit_held_ || hold != holds_) return HeldExit::None;
    return let_go_held_exit_locked();
}

RecorderState::HeldExit RecorderState::let_go_held_exit_locked() {
    exit_held_ = false;
    return sender_ ? HeldExit::Ask : HeldExit::Exit;
}

RecorderState::ExitMeets RecorderState::exit_request(std::uint64_t* hold) {
    std::lock_guard senders(sender_mutex_);
    if (sender_) return ExitMeets::Recording;
    if (files_finishing_ > 0) {
        // Repeated requests during one hold share its number, so asking again does not restart the
        // limit.
        if (!exit_held_) ++holds_;
        exit_held_ = true;
        if (hold != nullptr) *hold = holds_;
        return ExitMeets::Finishing;
    }
    return ExitMeets::Nothing;
}

bool RecorderState::unregister(const CommandSender& caller) {
    std::optional<CommandSender> released;  // the channel may close with it: outside the locks
    bool quit = false;
    {
        std::lock_guard senders(sender_mutex_);
        if (!holds(sender_, caller)) return false;
        released = std::move(sender_);
        // A moved-from optional still counts as filled; this reset is what makes has_session
        // answer false.
        sender_.reset();
        quit = quit_pending_;
        quit_pending_ = false;
        std::lock_guard lives(live_mutex_);
        live_ = live::Idle{};
    }
    return quit;
}

Registration::Registration(shell::AppHandle app, CommandSender sender) : app_(std::move(app)), sender_(std::move(sender)) {}

Registration::Registration(Registration&& other) noexcept : app_(other.app_), sender_(std::move(other.sender_)) {
    // Without this the moved-from guard would still look filled, and its destructor would publish
    // null while the session runs.
    other.sender_.reset();
}

bool Registration::release() {
    if (!sender_) return false;
    bool quit = false;
    if (auto state = app_.try_state<RecorderState>()) quit = state->unregister(*sender_);
    sender_.reset();
    publish(app_, std::nullopt);
    return quit;
}

}  // namespace tandrel::recorder
