#include "ui/prompt_panel.hpp"

#include "diagnostics/diagnostics.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shell/app.hpp"
#include "ui/prompt_state.hpp"

#include <cmath>

namespace tandrel::ui {
namespace {

// The outer top-left corner that puts the panel 4 points from the right edge of the work area and 4 points
// below its top, on physical pixels, rounded half away from zero.
shell::PhysicalPosition panel_corner(const shell::Monitor& monitor) {
    const auto& area = monitor.work_area;
    const double x = static_cast<double>(area.position.x) + static_cast<double>(area.size.width) -
                     (PROMPT_WIDTH + 4) * monitor.scale_factor;
    const double y = static_cast<double>(area.position.y) + 4 * monitor.scale_factor;
    return {static_cast<std::int32_t>(std::lround(x)), static_cast<std::int32_t>(std::lround(y))};
}

// Sends the page a view, or "prompt-hidden" for none, and keeps it as what the page was last sent. Both
// happen on the main thread, now when called there (the send's failure is answered), else handed over in
// the order of the calls (a failure there is printed): a page that asks what it shows is answered there
// too, between two sends and never in the middle of one.
Result<void> send_to_page(const shell::AppHandle& app, const std::shared_ptr<PromptState>& state,
                          std::optional<PromptView> view) {
    const bool showing = view.has_value();
    auto send = [app, state, view = std::move(view)]() -> Result<void> {
        state->page_view = view;
        if (view) return app.emit(std::string(PROMPT_VIEW_EVENT), to_json(*view));
        return app.emit(std::string(PROMPT_HIDDEN_EVENT), nullptr);
    };
    if (app.is_main_thread()) return send();
    return app.run_on_main_thread([send = std::move(send), showing] {
        auto sent = send();
        if (!sent && showing) diagnostics::write("could not show the prompt: {}", sent.error());
        if (!sent && !showing) diagnostics::write("could not tell the prompt it is hidden: {}", sent.error());
    });
}

runtime::Task<void> auto_hide(shell::AppHandle app, std::shared_ptr<PromptState> state, std::uint64_t token) {
    co_await runtime::sleep(PROMPT_AUTO_HIDE);
    if (state->shows.load() == token) hide_prompt(app);
}

}  // namespace

double prompt_height(const PromptView& view) {
    if (view.is<PromptView::Detected>()) return 156;
    if (const auto* message = std::get_if<PromptView::Message>(&view.value)) return message->allow ? 130 : 92;
    return 130;
}

Result<void> show_prompt(const shell::AppHandle& app, const PromptView& view) {
    auto window = app.window(PROMPT_WINDOW);
    if (!window) return ok();
    auto state = app.shared_state<PromptState>();
    if (!view.is<PromptView::Detected>()) {
        std::lock_guard lock(state->shown_mutex);
        state->shown.reset();
    }
    const double height = prompt_height(view);

    auto sent = send_to_page(app, state, view);
    if (!sent) return sent;
    auto sized = window->set_inner_size({PROMPT_WIDTH, height});
    if (!sized) return sized;
    auto monitor = app.primary_monitor();
    if (!monitor) return std::move(monitor).error();
    if (*monitor) {
        auto placed = window->set_outer_position(panel_corner(**monitor));
        if (!placed) return placed;
    }
    auto shown = window->show();
    if (!shown) return shown;

    const std::uint64_t token = ++state->shows;
    if (!view.is<PromptView::AutoStopCountdown>()) {
        app.runtime().spawn_detached(auto_hide(app, state, token));
    }
    return ok();
}

void hide_prompt(const shell::AppHandle& app) {
    auto state = app.shared_state<PromptState>();
    ++state->shows;
    {
        std::lock_guard lock(state->shown_mutex);
        state->shown.reset();
    }
    auto window = app.window(PROMPT_WINDOW);
    if (!window) return;
    auto told = send_to_page(app, state, std::nullopt);
    if (!told) diagnostics::write("could not tell the prompt it is hidden: {}", told.error());
    auto hidden = window->hide();
    if (!hidden) diagnostics::write("could not hide the prompt: {}", hidden.error());
}

void request_recording(const shell::AppHandle& app, std::string_view app_id, records::RecordingKind kind) {
    nlohmann::ordered_json payload = {{"appId", app_id}, {"kind", recorder::kind::json_name(kind)}};
    auto sent = app.emit(std::string(RECORD_REQUESTED_EVENT), payload);
    if (!sent) diagnostics::write("could not send the record request: {}", sent.error());
}

bool panel_visible(const shell::AppHandle& app) {
    auto window = app.window(PROMPT_WINDOW);
    if (!window) return false;
    auto visible = window->is_visible();
    return visible && *visible;
}

bool call_on_microphone(const shell::AppHandle& app) {
    auto& state = app.state<PromptState>();
    std::lock_guard lock(state.poller_mutex);
    return state.poller && state.poller->any_active();
}

}  // namespace tandrel::ui
