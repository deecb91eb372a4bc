#include "lib/run_events.hpp"

#include "diagnostics/diagnostics.hpp"
#include "recorder/playback.hpp"
#include "recorder/quit.hpp"
#include "ui/main_window.hpp"
#include "ui/prompt_state.hpp"

namespace tandrel::lib {

namespace {

void show_window(const shell::AppHandle& app) {
    if (auto shown = ui::main_window::show(app); !shown) diagnostics::write("could not show the window: {}", shown.error());
}

}  // namespace

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
    if (event.kind() == shell::RunEventKind::Reopen) show_window(app);
    recorder::guard_exit(app, event);
    // The detection thread's tick may be waiting for the main thread: it ends while the loop still runs,
    // before the managed states it reads go.
    if (event.kind() == shell::RunEventKind::Exit) {
        if (auto prompt = app.try_state<ui::PromptState>()) prompt->stop_detection();
    }
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string>, std::string) {
    // Window changes belong to the main thread; the listener calls from its own task.
    auto posted = app.run_on_main_thread([app] { show_window(app); });
    if (!posted) diagnostics::write("could not show the window: {}", posted.error());
}

void recording_scheme_handler(const shell::AppHandle& app, shell::UriRequest request, shell::UriResponder responder) {
    recorder::playback::serve(app, std::move(request), std::move(responder));
}

}  // namespace tandrel::lib
