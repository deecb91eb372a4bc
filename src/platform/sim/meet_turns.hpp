#pragma once

// Who speaks when on a meeting page: turns of the page's tiles that come round again every period, counted
// from the moment the browser's sound begins to be heard. A capture plays every voice from its own first
// sample on, so a page whose turns are laid out like the voices the browser plays lights each tile while
// that participant's voice is heard. Before the sound starts, and once it has stopped, no tile speaks.
//
//   auto page = sim::MeetPage::build(*ax, 800, {.window_id = 51}, {{.name = "Ann"}, {.name = "Bob"}});
//   sim::follow_turns(*ax, page, {{.tile = 0, .from = 0s, .to = 4s}, {.tile = 1, .from = 5s, .to = 9s}}, 10s,
//                     [&]() -> std::optional<runtime::Instant> { return capture_started(); });

#include "platform/sim/accessibility_host.hpp"
#include "platform/sim/meet_page.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tandrel::platform::sim {

// A tile speaks from `from` up to (not including) `to` within each period.
struct MeetTurn {
    std::size_t tile = 0;
    runtime::Duration from{0};
    runtime::Duration to{0};
};

// Which of `tiles` tiles speak `into` the looped turns (negative: before they begin, nobody).
std::vector<bool> speaking_at(const std::vector<MeetTurn>& turns, std::size_t tiles, runtime::Duration period,
                              runtime::Duration into);

// From now on, the page's indicators follow the turns: the first call into the host at least `step` after
// the last update sets them as they stand at that moment. `sound_started` answers when the browser's sound
// began to be heard, or nothing while it is not. Runs for the host's lifetime.
void follow_turns(AccessibilityHost& host, const MeetPage& page, std::vector<MeetTurn> turns, runtime::Duration period,
                  std::function<std::optional<runtime::Instant>()> sound_started,
                  runtime::Duration step = std::chrono::milliseconds(20));

}  // namespace tandrel::platform::sim
