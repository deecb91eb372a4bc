/*
 * Turns the engine's views and notices into text and JSON, keeps the registered desktop in the
 * application's managed state, and implements the desktop that records calls instead of showing
 * anything. Its methods that change state and log do so in two steps: they update the state under
 * the mutex and release it, then log a line, which takes the same mutex again before calling the
 * observer. Readers return copies made under that mutex. The two detection questions go to
 * replaceable functions, called without the lock.
 */
#include "recorder/desktop.hpp"

#include "detection/system.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tandrel::recorder {

namespace {

// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// the lambda by the type the variant holds. A variant type that no lambda accepts is a compile
// error, which shows where a new view still needs handling.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Indexed by the numeric value of Notice, from Saved at 0 to NoPicture at 9, so names and
// enumerators must stay in the same order. A new notice needs its name here at the same position.
constexpr std::array<std::string_view, 10> kNoticeNames{
    "saved",       "tooShort",        "uploadFailed",     "uploadPaused", "audioOnly",
    "needsMicrophone", "needsSystemAudio", "needsScreen", "noCallWindow", "noPicture",
};

// The registered desktop: a holder, so that the managed state's type is the interface pointer.
struct DesktopSlot {
    std::shared_ptr<Desktop> desktop;
};

// Released by the guard: the stand-in only notes the undocking.
class RecordedDock final : public Docked {
public:
    explicit RecordedDock(std::function<void()> undock) : undock_(std::move(undock)) {}
    ~RecordedDock() override {
        // Calling an empty std::function throws, and an exception leaving a destructor ends the
        // program, hence the test.
        if (undock_) undock_();
    }

private:
    std::function<void()> undock_;
};

std::string describe(const PromptView& view) {
    return std::visit(Overloaded{
                          [](const prompt_view::AutoStopCountdown& c) {
                              return fmt::format("autoStopCountdown {}", c.seconds_left);
                          },
                          [](const prompt_view::Message& m) { return fmt::format("message {}", json_name(m.notice)); },
                      },
                      view);
}

}  // namespace

std::string describe(const TrayView& view) {
    return std::visit(Overloaded{
                          [](const tray_view::SignedOut&) { return std::string{"signedOut"}; },
                          [](const tray_view::Idle&) { return std::string{"idle"}; },
                          [](const tray_view::Offering& o) { return fmt::format("offering {}", o.app_id); },
                          [](const tray_view::Recording& r) { return fmt::format("recording {}", r.name); },
                          [](const tray_view::Finishing&) { return std::string{"finishing"}; },
                      },
                      view);
}

// A value beyond the table makes at() throw std::out_of_range instead of reading past the end.
std::string_view json_name(Notice notice) { return kNoticeNames.at(static_cast<std::size_t>(notice)); }

std::optional<permissions::Permission> offered_permission(Notice notice) {
    using permissions::Permission;
    switch (notice) {
        case Notice::AudioOnly:
        case Notice::NeedsScreen: return Permission::Screen;
        case Notice::NeedsMicrophone: return Permission::Microphone;
        case Notice::NeedsSystemAudio: return Permission::SystemAudio;
        // The remaining notices, such as Saved or UploadPaused, have no permission to offer.
        default: return std::nullopt;
    }
}

nlohmann::ordered_json to_json(const PromptView& view) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::visit(Overloaded{
                   [&](const prompt_view::AutoStopCountdown& c) {
                       out["kind"] = "autoStopCountdown";
                       out["secondsLeft"] = c.seconds_left;
                   },
                   [&](const prompt_view::Message& m) {
                       out["kind"] = "message";
                       out["notice"] = std::string{json_name(m.notice)};
                       // Both branches are JSON values so that the conditional has one type.
                       // Without a permission the key is still written, with null, so a message
                       // has the same three keys either way.
                       out["allow"] = m.allow ? nlohmann::ordered_json(std::string{permissions::json_name(*m.allow)})
                                              : nlohmann::ordered_json(nullptr);
                   },
               },
               view);
    return out;
}

bool install_desktop(const shell::AppHandle& app, std::shared_ptr<Desktop> desktop) {
    // A null pointer is refused before it reaches the managed state, so a slot registered here
    // holds a real desktop.
    if (!desktop) return false;
    return app.manage(std::make_shared<DesktopSlot>(DesktopSlot{std::move(desktop)}));
}

std::shared_ptr<Desktop> desktop_of(const shell::AppHandle& app) {
    if (auto slot = app.try_state<DesktopSlot>()) return slot->desktop;
    (void)install_desktop(app, std::make_shared<RecordingDesktop>());
    // Reads the slot back instead of returning the object just made: if another registration got
    // in between the lookup and the install, that one is used by everybody.
    return app.state<DesktopSlot>().desktop;
}

// ---- RecordingDesktop -------------------------------------------------------------------------------------

RecordingDesktop::RecordingDesktop()
    : microphone_([](std::string_view) { return false; }),
      running_([](std::string_view bundle_id) { return detection::system::is_app_running(std::string{bundle_id}); }) {}

void RecordingDesktop::log(std::string line) {
    Observer observer;
    {
        // The line and a copy of the observer are taken under the lock, and the observer runs
        // after it is released. An observer may therefore call back into this object, for example
        // to read the calls, without deadlocking on the mutex, which is not recursive. With
        // several threads, observers can see lines in another order than the stored list.
        std::lock_guard lock(mutex_);
        calls_.push_back(line);
        observer = observer_;
    }
    if (observer) observer(line);
}

Result<void> RecordingDesktop::set_tray(TrayView view) {
    {
        std::lock_guard lock(mutex_);
        // The prepared failure is used up here and the method returns before the view changes or a
        // line is logged, so the failed call leaves no trace in the list of calls. The next call
        // works normally.
        if (tray_failure_) {
            auto text = std::move(*tray_failure_);
            tray_failure_.reset();
            return fail("{}", text);
        }
        // Copied, not moved, because the log line below still describes the view.
        tray_ = view;
    }
    log(fmt::format("tray {}", describe(view)));
    return ok();
}

TrayView RecordingDesktop::tray_view() {
    std::lock_guard lock(mutex_);
    return tray_;
}

Result<void> RecordingDesktop::set_failed(bool any_failed) {
    {
        std::lock_guard lock(mutex_);
        failed_ = any_failed;
    }
    log(fmt::format("failed {}", any_failed));
    return ok();
}

Result<void> RecordingDesktop::show_prompt(PromptView view) {
    {
        std::lock_guard lock(mutex_);
        prompt_ = view;
    }
    log(fmt::format("prompt {}", describe(view)));
    return ok();
}

void RecordingDesktop::hide_prompt() {
    {
        std::lock_guard lock(mutex_);
        prompt_.reset();
    }
    log("hide prompt");
}

void RecordingDesktop::nub_recording_started() {
    {
        std::lock_guard lock(mutex_);
        nub_ = true;
    }
    log("nub on");
}

void RecordingDesktop::nub_recording_stopped() {
    {
        std::lock_guard lock(mutex_);
        nub_ = false;
    }
    log("nub off");
}

// Adds to the counter without logging, so the observer is not called for levels either.
void RecordingDesktop::nub_show_levels(bool, float, float) {
    std::lock_guard lock(mutex_);
    ++level_ticks_;
}

std::unique_ptr<Docked> RecordingDesktop::dock() {
    {
        std::lock_guard lock(mutex_);
        docked_ = true;
    }
    log("dock");
    // The guard holds a weak pointer, so it does not keep the desktop alive. If the desktop is
    // gone when the guard is released, nothing is noted; otherwise the locked pointer keeps it
    // alive until the undocking is logged.
    return std::make_unique<RecordedDock>([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->docked_ = false;
        }
        self->log("undock");
    });
}

Result<void> RecordingDesktop::leave_recording_page() {
    log("leave recording page");
    return ok();
}

bool RecordingDesktop::uses_microphone(std::string_view app_id) {
    std::function<bool(std::string_view)> source;
    {
        std::lock_guard lock(mutex_);
        // The function is copied under the lock and called after it, so a slow source blocks no
        // other caller and may itself use this object. An empty source answers false.
        source = microphone_;
    }
    return source && source(app_id);
}

bool RecordingDesktop::is_app_running(std::string_view bundle_id) {
    std::function<bool(std::string_view)> source;
    {
        std::lock_guard lock(mutex_);
        source = running_;
    }
    return source && source(bundle_id);
}

std::vector<std::string> RecordingDesktop::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<PromptView> RecordingDesktop::prompt() const {
    std::lock_guard lock(mutex_);
    return prompt_;
}

bool RecordingDesktop::nub_on() const {
    std::lock_guard lock(mutex_);
    return nub_;
}

bool RecordingDesktop::docked() const {
    std::lock_guard lock(mutex_);
    return docked_;
}

std::size_t RecordingDesktop::level_ticks() const {
    std::lock_guard lock(mutex_);
    return level_ticks_;
}

bool RecordingDesktop::failed_flag() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void RecordingDesktop::set_observer(Observer observer) {
    // Replaces the earlier observer; an empty one turns observing off. A call that has already
    // copied the old observer may still run it after this returns.
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void RecordingDesktop::set_microphone_source(std::function<bool(std::string_view)> source) {
    std::lock_guard lock(mutex_);
    microphone_ = std::move(source);
}

void RecordingDesktop::set_running_source(std::function<bool(std::string_view)> source) {
    std::lock_guard lock(mutex_);
    running_ = std::move(source);
}

void RecordingDesktop::fail_next_tray(std::string text) {
    std::lock_guard lock(mutex_);
    // A second text set before the next tray call replaces the first; failures do not queue up.
    tray_failure_ = std::move(text);
}

}  // namespace tandrel::recorder
