/*
 * Shows the nub while a recording runs and the main window lacks the focus, and hides it
 * otherwise. The start and stop calls set a flag in the shared NubState and then call `refresh`,
 * which compares the wanted with the actual visibility and acts on a difference. Moves come back
 * as window events: the handler drops the placement made by `refresh` and saves any other place
 * after a delay. `install` has to run first, since `refresh` does nothing without the state and
 * the window.
 */
#include "ui/nub.hpp"

#include "diagnostics/diagnostics.hpp"
#include "runtime/time.hpp"
#include "ui/dock.hpp"
#include "ui/main_window.hpp"
#include "ui/panel.hpp"

#include <cmath>

namespace tandrel::ui::nub {
namespace {

constexpr double kDefaultTopShare = 0.7;

std::int32_t rounded(double value) { return static_cast<std::int32_t>(std::lround(value)); }

// The left and top edges count as inside, the right and bottom edges do not, so a point on the
// border of two adjoining areas belongs to one of them. The sums are made in 64 bits because
// position plus size could overflow 32.
bool inside(const shell::WorkArea& area, const ScreenPoint& point) {
    const std::int64_t x = point.x, y = point.y;
    return x >= area.position.x && x < area.position.x + static_cast<std::int64_t>(area.size.width) &&
           y >= area.position.y && y < area.position.y + static_cast<std::int64_t>(area.size.height);
}

shell::WindowOptions panel_options() {
    shell::WindowOptions options;
    options.label = std::string(NUB_WINDOW);
    options.page = shell::EmbeddedPage{"nub.html"};
    options.title = "Tandrel";
    options.inner_size = NUB_SIZE;
    // Built hidden: `refresh` sets the position before it shows the window, so the nub does not
    // flash up somewhere else first.
    options.visible = false;
    options.focused = false;
    options.focusable = false;
    options.resizable = false;
    options.decorations = false;
    options.shadow = false;
    options.transparent = true;
    options.always_on_top = true;
    options.visible_on_all_workspaces = true;
    // The nub can show while another application is active; the first click then has to reach the
    // page instead of being spent on activating the window.
    options.accept_first_mouse = true;
    return options;
}

}  // namespace

nlohmann::ordered_json to_json(const NubLevel& level) {
    return {{"system", level.system}, {"microphone", level.microphone}, {"paused", level.paused}};
}

Result<void> install(const shell::AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return std::move(dir).error();
    // Registered before the window is created, so that a window event or a `refresh` finds the
    // state as soon as there is a window.
    app.manage(std::make_shared<NubState>(*dir));
    dock::install(app);
    auto window = app.create_window(panel_options());
    if (!window) return std::move(window).error();
    panel::make_nonactivating_panel(app, *window);
    panel::float_over_fullscreen(app, *window);
    (*window)->on_window_event([app](const shell::WindowEvent& event) { on_window_event(app, event); });
    return ok();
}

std::optional<shell::PhysicalPosition> place(const std::optional<ScreenPoint>& saved,
                                             const std::vector<shell::Monitor>& monitors,
                                             const std::optional<shell::Monitor>& primary) {
    if (saved) {
        for (const auto& monitor : monitors) {
            const auto& area = monitor.work_area;
            if (!inside(area, *saved)) continue;
            // For a work area of 1920 x 1040 at the origin and scale 1, the limits are 1920 - 46 =
            // 1874 and 1040 - 76 = 964. A saved place of (1900, 500) lies inside the area but
            // would hang over the edge, and becomes (1874, 500).
            const std::int64_t right = area.position.x + static_cast<std::int64_t>(area.size.width) -
                                       rounded(NUB_SIZE.width * monitor.scale_factor);
            const std::int64_t bottom = area.position.y + static_cast<std::int64_t>(area.size.height) -
                                        rounded(NUB_SIZE.height * monitor.scale_factor);
            // The lower bound is applied last, so in an area smaller than the nub the left and top
            // edges stay in view and the overhang goes right and down.
            const std::int64_t x = std::max<std::int64_t>(std::min<std::int64_t>(saved->x, right), area.position.x);
            const std::int64_t y = std::max<std::int64_t>(std::min<std::int64_t>(saved->y, bottom), area.position.y);
            return shell::PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
        }
    }
    if (!primary) return std::nullopt;
    const auto& area = primary->work_area;
    const std::int64_t width = rounded(NUB_SIZE.width * primary->scale_factor);
    const std::int64_t height = rounded(NUB_SIZE.height * primary->scale_factor);
    const std::int64_t x = area.position.x + static_cast<std::int64_t>(area.size.width) - width;
    // The share applies to the height left over by the nub. With an area 1000 pixels high starting
    // at y = 25 and scale 2, the nub is 152 high, 0.7 x 848 = 593.6 rounds to 594, and the top
    // lands at 619.
    const std::int64_t y =
        area.position.y + rounded(kDefaultTopShare * static_cast<double>(static_cast<std::int64_t>(area.size.height) - height));
    return shell::PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

void recording_started(const shell::AppHandle& app) {
    // The flag has to change before `refresh`, which reads it to decide.
    if (auto state = app.try_state<NubState>()) state->recording = true;
    refresh(app);
}

void recording_stopped(const shell::AppHandle& app) {
    if (auto state = app.try_state<NubState>()) state->recording = false;
    refresh(app);
}

void refresh(const shell::AppHandle& app) {
    auto state = app.try_state<NubState>();
    auto window = app.window(NUB_WINDOW);
    if (!state || !window) return;
    const bool wanted = state->recording.load() && !main_window::is_focused(app);
    auto asked = window->is_visible();
    // A failed query counts as hidden, so a wanted nub is placed and shown again rather than left
    // out.
    const bool visible = asked && *asked;

    // A nub that is wanted and already visible falls through both branches and keeps its place, so
    // a `refresh` during a drag does not pull it back.
    if (wanted && !visible) {
        const auto settings = load_settings(state->app_dir);
        auto monitors = app.available_monitors();
        if (!monitors) {
            diagnostics::write("could not update the recording indicator: {}", monitors.error());
            return;
        }
        auto primary = app.primary_monitor();
        if (!primary) {
            diagnostics::write("could not update the recording indicator: {}", primary.error());
            return;
        }
        // Without a place, the window is still shown wherever it stands.
        if (auto at = place(settings.nub_position, *monitors, *primary)) {
            {
                // Stored before the move, because the resulting event may arrive before the call
                // below returns. The lock ends with this block: the event handler takes the same
                // mutex and would deadlock if it ran inside that call.
                std::lock_guard lock(state->placed_mutex);
                state->placed = *at;
            }
            if (auto moved = window->set_outer_position(*at); !moved) {
                diagnostics::write("could not update the recording indicator: {}", moved.error());
                return;
            }
        }
        if (auto shown = window->show(); !shown) {
            diagnostics::write("could not update the recording indicator: {}", shown.error());
        }
    } else if (!wanted && visible) {
        if (auto hidden = window->hide(); !hidden) {
            diagnostics::write("could not update the recording indicator: {}", hidden.error());
        }
    }
}

void show_levels(const shell::AppHandle& app, bool paused, float system, float microphone) {
    auto sent = app.emit_to(NUB_WINDOW, std::string(NUB_LEVEL_EVENT), to_json(NubLevel{system, microphone, paused}));
    if (!sent) diagnostics::write("could not send the audio level: {}", sent.error());
}

void remember_position(const shell::AppHandle& app, shell::PhysicalPosition position) {
    auto state = app.try_state<NubState>();
    if (!state) return;
    // Each move takes a new token and starts its own task, and just the task with the newest token
    // saves. Moves at 0, 100 and 200 ms take tokens 1, 2 and 3; the first two wake at about 250
    // and 350 ms, find 3 and stop, and the third saves at about 450 ms.
    const std::uint64_t token = ++state->moves;
    app.runtime().spawn_detached(remember_position_task(app, token, position));
}

// The parameters are taken by value because the coroutine resumes after its caller has returned,
// when references would dangle.
runtime::Task<void> remember_position_task(shell::AppHandle app, std::uint64_t token, shell::PhysicalPosition position) {
    co_await runtime::sleep(SAVE_DELAY);
    auto state = app.try_state<NubState>();
    if (!state || state->moves.load() != token) co_return;
    const ScreenPoint point{position.x, position.y};
    if (auto saved = update_settings(state->app_dir, point); !saved) {
        diagnostics::write("could not save the indicator position: {}", saved.error());
    }
}

void on_window_event(const shell::AppHandle& app, const shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::Moved) return;
    if (auto state = app.try_state<NubState>()) {
        std::lock_guard lock(state->placed_mutex);
        if (state->placed == event.position()) return;
    }
    remember_position(app, event.position());
}

void nub_open(const shell::AppHandle& app) {
    if (auto shown = main_window::show(app); !shown) diagnostics::write("could not show the window: {}", shown.error());
}

bool handle_nub_command(const shell::AppHandle& app, shell::PageCall& call) {
    // The resolver stays untouched for a foreign command, so another handler can still answer it.
    if (call.command != "nub_open") return false;
    nub_open(app);
    // The page gets null even when the window could not be shown; that failure goes to the
    // diagnostics alone.
    call.resolver.resolve(nullptr);
    return true;
}

}  // namespace tandrel::ui::nub
