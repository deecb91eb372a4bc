#include "recorder/power.hpp"

#include "platform/workspace.hpp"
#include "recorder/quit.hpp"
#include "recorder/recorder_state.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace tandrel::recorder {

namespace {

// The application's observers. They live as long as its managed states, which in the program is the
// whole run; a test's application takes them away with it instead of leaving them to a later one.
class PowerObservers {
public:
    void add(platform::appkit::ObserverToken token) {
        std::lock_guard lock(mutex_);
        tokens_.push_back(token);
    }
    ~PowerObservers() {
        for (auto token : tokens_) platform::appkit::workspace_notification_center().remove_observer(token);
    }

private:
    std::mutex mutex_;
    std::vector<platform::appkit::ObserverToken> tokens_;
};

}  // namespace

void observe(const shell::AppHandle& app, std::string notification, std::function<void()> handler) {
    (void)app.manage(std::make_shared<PowerObservers>());
    auto token = platform::appkit::workspace_notification_center().add_observer(std::move(notification), std::move(handler));
    app.state<PowerObservers>().add(token);
}

void on_will_sleep(const shell::AppHandle& app) {
    if (auto state = app.try_state<RecorderState>()) (void)state->send(command::Stop{StopReason::Sleep});
}

void on_will_power_off() { POWER_OFF_PENDING = true; }

void install_power_observers(const shell::AppHandle& app) {
    observe(app, std::string{platform::appkit::NSWorkspaceWillSleepNotification}, [app] { on_will_sleep(app); });
    observe(app, std::string{platform::appkit::NSWorkspaceWillPowerOffNotification}, [] { on_will_power_off(); });
}

}  // namespace tandrel::recorder
