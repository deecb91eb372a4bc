#include "ui/prompt_state.hpp"

#include "ui/panel.hpp"

#include "detection/system.hpp"
#include "shell/app.hpp"
#include "ui/desktop.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/prompt_tick.hpp"
#include "ui/settings.hpp"

namespace tandrel::ui {
namespace {

shell::WindowOptions panel_options() {
    shell::WindowOptions options;
    options.label = std::string(PROMPT_WINDOW);
    options.page = shell::EmbeddedPage{"prompt.html"};
    options.title = "Tandrel";
    options.inner_size = shell::LogicalSize{PROMPT_WIDTH, 130};
    options.visible = false;
    options.focused = false;
    options.focusable = false;
    options.resizable = false;
    options.decorations = false;
    options.shadow = false;
    options.transparent = true;
    options.always_on_top = true;
    options.visible_on_all_workspaces = true;
    options.accept_first_mouse = true;
    return options;
}

}  // namespace

PromptState::PromptState(std::filesystem::path dir, detection::PromptPolicy prompt_policy,
                         std::shared_ptr<recorder::RecordingFlag> recording_flag)
    : app_dir(std::move(dir)), policy(std::move(prompt_policy)), recording(std::move(recording_flag)) {}

PromptState::~PromptState() { stop_detection(); }

void PromptState::stop_detection() {
    std::optional<detection::poller::PollerHandle> stopping;
    {
        std::lock_guard lock(poller_mutex);
        stopping.swap(poller);
    }
    // Joined outside the lock: the last tick may still ask whether a call is on the microphone.
    if (stopping) stopping->shutdown();
}

Result<void> PromptState::install(const shell::AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return std::move(dir).error();
    const auto settings = load_settings(*dir);
    detection::PromptPolicy policy(PROMPT_COOLDOWN, PROMPT_SNOOZE,
                                   detection::PromptPolicy::Ids(settings.silenced.begin(), settings.silenced.end()));
    app.manage(std::make_shared<PromptState>(*dir, std::move(policy), recorder::shared_recording_flag(app)));
    auto state = app.shared_state<PromptState>();

    auto window = app.create_window(panel_options());
    if (!window) return std::move(window).error();
    // Never the key window, never activating the application, over every space and full-screen call.
    panel::make_nonactivating_panel(app, *window);
    panel::float_over_fullscreen(app, *window);

    (void)recorder::install_desktop(app, std::make_shared<DesktopInterface>(app));

    // The state owns the thread and joins it before it goes, so the tick may hold a plain pointer to it.
    PromptState* raw = state.get();
    auto handle = detection::poller::spawn_with(
        std::chrono::seconds(1), detection::system::list_input_processes,
        [app, raw](const std::vector<detection::tracker::MicEvent>& events,
                   const std::vector<const detection::apps::CallApp*>& apps) { on_mic_tick(app, *raw, events, apps); },
        app.runtime().clock());
    std::lock_guard lock(state->poller_mutex);
    state->poller.emplace(std::move(handle));
    return ok();
}

}  // namespace tandrel::ui
