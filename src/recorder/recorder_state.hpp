#pragma once

// The one managed state through which everything outside a recording session reaches the live recording:
// the sending end of the session's command channel (pages, tray, prompt, power observers and the quit path
// stop, pause, resume or keep the recording through it) and the live status pages see.
//
// Two locks: the sender lock over the sender slot, and the live lock over `Live`. The sender lock is
// always taken first; `status` takes only the live lock and `send` only the sender lock. Nothing waits and
// nothing is emitted under either. A session is known by its sender: every sender of one channel stands
// for the same session (the channel is compared, not the sender object).

#include "recorder/capture_status.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "shell/app.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tandrel::recorder {

enum class StopReason : std::uint8_t {
    User = 0,
    MicrophoneQuiet = 1,
    AppQuit = 2,
    TimeLimit = 3,
    Sleep = 4,
    Quit = 5,
    CaptureFailed = 6,
};

// "user", "microphoneQuiet", ...: for logs and test output.
std::string_view describe(StopReason reason);

namespace command {
struct Stop {
    StopReason reason = StopReason::User;
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct KeepRecording {
    friend bool operator==(const KeepRecording&, const KeepRecording&) = default;
};
struct Pause {
    friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
};
}  // namespace command

using Command = std::variant<command::Stop, command::KeepRecording, command::Pause, command::Resume>;
using CommandSender = runtime::Sender<Command>;
using CommandReceiver = runtime::Receiver<Command>;

// The one-byte code of a command: 0 to 6 the stops in the order of StopReason, 7 keep recording, 8 pause,
// 9 resume.
std::uint8_t code_of(const Command& command);

namespace live {
struct Idle {};
struct Recording {
    std::string capture_id;
    std::string app_name;
    std::string title;
    std::optional<std::string> meeting_id;
    std::uint64_t elapsed_ms = 0;
    bool paused = false;
};
// Stopped by its session, not yet unregistered.
struct Closed {};
}  // namespace live

using Live = std::variant<live::Idle, live::Recording, live::Closed>;

std::optional<CaptureStatus> status_of(const Live& live);

class RecorderState {
public:
    // Registers the sender (a sender already there is released) and a fresh recording status; answers
    // the new capture id.
    std::string begin(CommandSender sender, std::string_view app_id);

    // Queues the command for the registered session; false when none is registered or it stopped reading.
    bool send(Command command);
    // As send, only when the live recording is the one with this capture id (compared byte for byte);
    // the check and the send happen under the sender lock, so a command meant for an earlier recording
    // never reaches a later one.
    bool send_to(std::string_view capture_id, Command command);

    // The caller's session stopped: its status is closed (pages see nothing) while it stays registered.
    void close(const CommandSender& caller);
    std::optional<CaptureStatus> report(const CommandSender& caller, runtime::Duration elapsed, bool paused);
    std::optional<CaptureStatus> status() const;
    bool is_live(const CommandSender& caller) const;
    void adopt_meeting(const CommandSender& caller, std::string meeting_id);

    // Whether a session is registered at all (an exit is held back meanwhile).
    bool has_session() const;

    // A session finishing its file: from just before it releases its registration until its file is
    // complete. An exit that arrives meanwhile would cut the file's tail, so it is held until then.
    void begin_finishing();
    // The file is complete. Answers what becomes of an exit held meanwhile, once no file is finishing.
    enum class HeldExit { None, Exit, Ask };
    HeldExit end_finishing();
    // What an exit request meets now, read under the sender lock: a registered session, a file being
    // finished (the exit is then held, and `end_finishing` or `expire_held_exit` answers it), or nothing.
    // For a held exit, `hold` receives the hold's number.
    enum class ExitMeets { Nothing, Recording, Finishing };
    ExitMeets exit_request(std::uint64_t* hold = nullptr);
    // The hold with this number has lasted long enough: when it still holds the exit, it is let go and
    // answered as `end_finishing` would, with the file left as far as it got.
    HeldExit expire_held_exit(std::uint64_t hold);

    // Releases the registration of the caller's channel: the slot is emptied and the status goes idle when
    // the slot holds that channel. Answers whether a quit was sent to that session that it can no longer
    // have read (the session then ends as for a quit).
    bool unregister(const CommandSender& caller);

private:
    // The held exit goes ahead, or asks when a new recording has begun since; with the sender lock held.
    HeldExit let_go_held_exit_locked();

    mutable std::mutex sender_mutex_;
    std::optional<CommandSender> sender_;  // guarded by sender_mutex_
    // A stop for a quit was queued for the registered session; cleared when a new one registers.
    bool quit_pending_ = false;  // guarded by sender_mutex_
    int files_finishing_ = 0;    // guarded by sender_mutex_
    bool exit_held_ = false;     // guarded by sender_mutex_
    std::uint64_t holds_ = 0;    // guarded by sender_mutex_; numbers the held exits
    mutable std::mutex live_mutex_;
    Live live_ = live::Idle{};  // guarded by live_mutex_
};

// The guard of one session's registration: releasing it unregisters the session, then publishes null as
// "desktop-capture" (also when the session was no longer the registered one).
class Registration {
public:
    Registration(shell::AppHandle app, CommandSender sender);
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { (void)release(); }

    // The live-session handle: the key under which RecorderState knows this session.
    const CommandSender& sender() const { return *sender_; }
    // Releases now (once; later calls answer false): whether a quit reached the session too late.
    bool release();

private:
    shell::AppHandle app_;
    std::optional<CommandSender> sender_;
};

// The guard of one file being finished (see RecorderState::begin_finishing); releasing it answers an exit
// that was held meanwhile: the exit goes ahead, or, when a new recording has begun since, the user is asked.
class FinishingFile {
public:
    explicit FinishingFile(shell::AppHandle app);
    FinishingFile(const FinishingFile&) = delete;
    FinishingFile& operator=(const FinishingFile&) = delete;
    ~FinishingFile();

private:
    shell::AppHandle app_;
    std::shared_ptr<RecorderState> state_;
};

}  // namespace tandrel::recorder
