#include "lib/setup.hpp"

#include "auth/api_client.hpp"
#include "auth/system_token_store.hpp"
#include "config/build_settings.hpp"
#include "lib/collaborators.hpp"
#include "live_transcript/bridge.hpp"
#include "recorder/playback.hpp"
#include "recorder/quit.hpp"
#include "recorder/session.hpp"
#include "recorder/start.hpp"
#include "ui/dock.hpp"
#include "ui/main_window.hpp"
#include "ui/nub.hpp"
#include "ui/prompt_state.hpp"
#include "ui/session_desktop.hpp"
#include "ui/tray.hpp"
#include "updates/check.hpp"
#include "updates/install.hpp"
#include "updates/watch.hpp"
#include "upload/active.hpp"
#include "upload/pass_gate.hpp"
#include "upload/runner.hpp"

namespace tandrel::lib {

namespace {

// 1. The stored session is read once, only to choose the tray's first view; its tokens are dropped.
ui::TrayView first_tray_view(auth::tokens::TokenStore& tokens) {
    if (tokens.load()) return ui::TrayView::Idle{};
    return ui::TrayView::SignedOut{};
}

// 3. The session's client and store (one store object behind both), the docking memory and the live
// transcripts.
void register_session_states(const shell::AppHandle& app, std::shared_ptr<auth::api::ApiClient> api,
                             std::shared_ptr<auth::tokens::TokenStore> tokens) {
    (void)app.manage(std::move(api));
    (void)app.manage<auth::tokens::TokenStore>(std::move(tokens));
    ui::dock::install(app);
    (void)app.manage(std::make_shared<live_transcript::bridge::LiveTranscripts>());
}

// What the tray's items reach: the main window and the sign-in, the user's update check and the quit path.
ui::TrayActions tray_actions() {
    ui::TrayActions actions = ui::main_window_tray_actions();
    actions.check_updates = [](const shell::AppHandle& app) { updates::check(app); };
    actions.request_quit = [](const shell::AppHandle& app) { recorder::request_quit(app); };
    return actions;
}

// 5. The tray icon and its menu; the menu's items reach the parts that provide them through TrayActions.
Result<void> install_tray(const shell::AppHandle& app, ui::TrayView first_view) {
    (void)app.manage(std::make_shared<ui::TrayActions>(tray_actions()));
    auto tray = ui::TrayState::install(app, std::move(first_view));
    if (!tray) return tray.error();
    (void)app.manage(std::move(*tray));
    return ok();
}

// 6. The upload claims and the pass gate, and the tray settling that every pass ends with: a pass may run
// before the recording engine is installed, and must find it. Then what a sign-in and a sign-out report to
// (the tray, the main window, the pass after a sign-in), all of which now exists.
void register_upload_states(const shell::AppHandle& app) {
    (void)app.manage(std::make_shared<upload::active::ActiveUploads>());
    (void)app.manage(std::make_shared<upload::runner::PassGate>());
    (void)app.manage(std::make_shared<upload::runner::TraySettling>(upload::runner::TraySettling{recorder::settle_tray}));
    ui::install_session_desktop(app);
}

// 7. The upload runner: a pass at once, then every 300 s. It is handed to the main thread, which runs it
// right after the set-up has returned: a pass that ran while later steps still register what it reads
// (the desktop interface the tray is settled through) would find them missing.
void start_upload_runner(const shell::AppHandle& app) {
    auto started = app.run_on_main_thread([app] { app.runtime().spawn_detached(upload::runner::start(app)); });
    if (!started) app.runtime().spawn_detached(upload::runner::start(app));
}

// 11. The recording engine with its neighbours: the live transcript's start and the speaker watcher it
// calls; then the recorder state with its event listeners and the sleep and power-off observers.
void install_recorder(const shell::AppHandle& app) {
    register_recording_collaborators(app);
    recorder::install(app);
}

// 12. The main window, last: in the mode of a relaunch switch, or shown in front.
Result<void> reveal_main_window(const shell::AppHandle& app) {
    if (auto reveal = updates::background_relaunch(app)) return ui::main_window::open(app, *reveal);
    return ui::main_window::show(app);
}

}  // namespace

Foundation program_foundation() {
    return Foundation{std::make_shared<auth::tokens::SystemTokenStore>(), std::string{config::API_BASE_URL}};
}

Result<void> setup(const shell::AppHandle& app) { return setup_with(app, program_foundation()); }

Result<void> setup_with(const shell::AppHandle& app, const Foundation& foundation) {
    const ui::TrayView first_view = first_tray_view(*foundation.tokens);                      // 1.
    auto api = std::make_shared<auth::api::ApiClient>(foundation.api_base_url, foundation.tokens);  // 2.
    register_session_states(app, std::move(api), foundation.tokens);                           // 3.
    recorder::playback::install(app);                                                          // 4.
    if (auto tray = install_tray(app, first_view); !tray) return tray;                         // 5.
    register_upload_states(app);                                                               // 6.
    start_upload_runner(app);                                                                  // 7.
    if (auto prompt = ui::PromptState::install(app); !prompt) return prompt;                   // 8.
    if (auto nub = ui::nub::install(app); !nub) return nub;                                    // 9.
    updates::watch(app);                                                                       // 10.
    install_recorder(app);                                                                     // 11.
    return reveal_main_window(app);                                                            // 12.
}

}  // namespace tandrel::lib
