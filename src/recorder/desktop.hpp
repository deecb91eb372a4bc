#pragma once

// Everything the recording engine asks of the desktop interface (tray, prompt, nub, docking, the main
// window and call detection), as one interface. The interface's install steps register their
// implementation as managed state (`std::shared_ptr<recorder::Desktop>`, through `install_desktop`); the
// recording session looks it up when it starts. Until one is registered the session uses a
// `RecordingDesktop`, which does nothing on screen and remembers every call (tests and the demo read it).
//
// The recorder never includes the desktop interface's headers; the records below are the engine's side of
// what it shows: the tray's views, the prompt's two views and the notice codes.
//
// Calls arrive from the session's task on the asynchronous runtime (never from the main thread, and never
// while a lock of the recorder is held); an implementation hands window work to the main thread itself.

#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "permissions/permission.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandrel::recorder {

// ---- tray -------------------------------------------------------------------------------------------------

namespace tray_view {
struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
// The tray offers to record a detected call. The desktop interface sets it itself; the engine only
// leaves it alone.
struct Offering {
    std::string app_id;
    friend bool operator==(const Offering&, const Offering&) = default;
};
// The menu shows the disabled label "Recording {name}" and the item "Stop recording".
struct Recording {
    std::string name;
    UtcTime started_at;
    friend bool operator==(const Recording&, const Recording&) = default;
};
// The recording has stopped; its file is being finished and uploaded.
struct Finishing {
    friend bool operator==(const Finishing&, const Finishing&) = default;
};
}  // namespace tray_view

using TrayView = std::variant<tray_view::SignedOut, tray_view::Idle, tray_view::Offering, tray_view::Recording,
                              tray_view::Finishing>;

// "signedOut", "idle", "offering us.zoom.xos", "recording Zoom", "finishing": for logs and test output.
std::string describe(const TrayView& view);

// ---- prompt -----------------------------------------------------------------------------------------------

// The notice codes, in this order; JSON in camelCase ("saved", "tooShort", ...).
enum class Notice {
    Saved,
    TooShort,
    UploadFailed,
    UploadPaused,
    AudioOnly,
    NeedsMicrophone,
    NeedsSystemAudio,
    NeedsScreen,
    NoCallWindow,
    NoPicture,
};

std::string_view json_name(Notice notice);
// The permission the prompt offers beside a notice ("audioOnly" and "needsScreen" offer the screen,
// "needsMicrophone" the microphone, "needsSystemAudio" system audio), or none.
std::optional<permissions::Permission> offered_permission(Notice notice);

namespace prompt_view {
// The auto-stop countdown; never hidden by the prompt's own 120 s timer.
struct AutoStopCountdown {
    std::uint32_t seconds_left = 0;
    friend bool operator==(const AutoStopCountdown&, const AutoStopCountdown&) = default;
};
struct Message {
    Notice notice = Notice::Saved;
    std::optional<permissions::Permission> allow;
    friend bool operator==(const Message&, const Message&) = default;
};
}  // namespace prompt_view

using PromptView = std::variant<prompt_view::AutoStopCountdown, prompt_view::Message>;

// What the prompt page receives as "prompt-view": {"kind": "autoStopCountdown", "secondsLeft": n} or
// {"kind": "message", "notice": "...", "allow": "screen" | null}.
nlohmann::ordered_json to_json(const PromptView& view);

// ---- the interface ----------------------------------------------------------------------------------------

// Held while the main window is docked beside the call; releasing it puts the window back.
class Docked {
public:
    virtual ~Docked() = default;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Tray: rebuild the menu from the view and keep it (an error leaves the view unchanged).
    virtual Result<void> set_tray(TrayView view) = 0;
    virtual TrayView tray_view() = 0;
    // The "Show failed recordings" entry.
    virtual Result<void> set_failed(bool any_failed) = 0;

    // Prompt: show a view (a message hides itself after 120 s; the countdown does not), or hide it.
    virtual Result<void> show_prompt(PromptView view) = 0;
    virtual void hide_prompt() = 0;

    // Nub: its recording flag on (it shows while the main window is not focused), off (and hidden), and
    // the levels of one status tick ("nub-level").
    virtual void nub_recording_started() = 0;
    virtual void nub_recording_stopped() = 0;
    virtual void nub_show_levels(bool paused, float system, float microphone) = 0;

    // The main window beside the call, until the answer is released; always answers a guard.
    virtual std::unique_ptr<Docked> dock() = 0;
    // A main window showing a recording page goes back to the web application's address.
    virtual Result<void> leave_recording_page() = 0;

    // Call detection: whether the call application still counts as holding the microphone (false when no
    // detection runs), and whether an application with this bundle identifier runs.
    virtual bool uses_microphone(std::string_view app_id) = 0;
    virtual bool is_app_running(std::string_view bundle_id) = 0;
};

// Registers the desktop interface's implementation; the first registration wins.
bool install_desktop(const shell::AppHandle& app, std::shared_ptr<Desktop> desktop);
// The registered implementation; a `RecordingDesktop` is registered on first use when none is.
std::shared_ptr<Desktop> desktop_of(const shell::AppHandle& app);

// ---- the stand-in -----------------------------------------------------------------------------------------

// A Desktop that shows nothing and remembers every call, in order, as a line of text:
//   "tray recording Zoom", "tray finishing", "failed false", "prompt autoStopCountdown 7",
//   "prompt message saved", "hide prompt", "nub on", "nub off", "dock", "undock", "leave recording page".
// Levels are counted rather than logged (ten a second). Safe to call from any thread; make it with
// std::make_shared (its docking guard notes the undocking through a weak share).
class RecordingDesktop final : public Desktop, public std::enable_shared_from_this<RecordingDesktop> {
public:
    // Seen after every logged call, outside the lock, with the line (a test can note what else had
    // happened by then).
    using Observer = std::function<void(const std::string& line)>;

    RecordingDesktop();

    Result<void> set_tray(TrayView view) override;
    TrayView tray_view() override;
    Result<void> set_failed(bool any_failed) override;
    Result<void> show_prompt(PromptView view) override;
    void hide_prompt() override;
    void nub_recording_started() override;
    void nub_recording_stopped() override;
    void nub_show_levels(bool paused, float system, float microphone) override;
    std::unique_ptr<Docked> dock() override;
    Result<void> leave_recording_page() override;
    bool uses_microphone(std::string_view app_id) override;
    bool is_app_running(std::string_view bundle_id) override;

    // What the engine asked, in order.
    std::vector<std::string> calls() const;
    // The current prompt view, none while hidden.
    std::optional<PromptView> prompt() const;
    bool nub_on() const;
    bool docked() const;
    std::size_t level_ticks() const;
    bool failed_flag() const;

    void set_observer(Observer observer);
    // Where the two detection facts come from; by default the microphone counts as free and the
    // application's running state is asked from the system layer.
    void set_microphone_source(std::function<bool(std::string_view app_id)> source);
    void set_running_source(std::function<bool(std::string_view bundle_id)> source);
    // Makes the next `set_tray` fail with this text (once).
    void fail_next_tray(std::string text);

private:
    void log(std::string line);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    TrayView tray_ = tray_view::Idle{};
    bool failed_ = false;
    std::optional<PromptView> prompt_;
    bool nub_ = false;
    bool docked_ = false;
    std::size_t level_ticks_ = 0;
    std::optional<std::string> tray_failure_;
    Observer observer_;
    std::function<bool(std::string_view)> microphone_;
    std::function<bool(std::string_view)> running_;
};

}  // namespace tandrel::recorder
