/*
 * Keeps a page's indicators in step with a looped timetable of turns. The first update runs at
 * once, and each update books the next with the host. The booked callback holds the shared record,
 * which keeps it alive between updates.
 */
#include "platform/sim/meet_turns.hpp"

#include <memory>
#include <utility>

namespace tandrel::platform::sim {
namespace {

struct Following {
    MeetPage page;
    std::vector<MeetTurn> turns;
    runtime::Duration period{};
    std::function<std::optional<runtime::Instant>()> sound_started;
    runtime::Duration step{};
    std::vector<std::optional<bool>> shown;  // what each indicator shows, once this has set it
};

void update(const std::shared_ptr<Following>& following, AccessibilityHost& host) {
    const auto now = host.clock()->now();
    const auto started = following->sound_started();
    const auto flags = started ? speaking_at(following->turns, following->page.indicators.size(), following->period,
                                             now - *started)
                               : std::vector<bool>(following->page.indicators.size(), false);
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // An indicator not yet set equals neither true nor false, so the first update writes each
        // one, whatever the page was built with.
        if (following->shown[i] == flags[i]) continue;
        following->page.set_speaking(host, i, flags[i]);
        following->shown[i] = flags[i];
    }
    // The host takes times counted from its creation, hence the subtraction.
    host.at(now + following->step - host.created_at(),
            [following](AccessibilityHost& again) { update(following, again); });
}

}  // namespace

std::vector<bool> speaking_at(const std::vector<MeetTurn>& turns, std::size_t tiles, runtime::Duration period,
                              runtime::Duration into) {
    std::vector<bool> speaking(tiles, false);
    // A zero period would divide by zero below, and a negative time would leave a negative phase.
    if (into < runtime::Duration{0} || period <= runtime::Duration{0}) return speaking;
    const auto phase = into % period;
    for (const auto& turn : turns) {
        // With a period of 10 s, 23 s in is phase 3 s, which lights a turn from 0 s to 4 s. The
        // phase stays below the period, so a turn across the period's end has to be given as two.
        if (turn.tile < tiles && turn.from <= phase && phase < turn.to) speaking[turn.tile] = true;
    }
    return speaking;
}

void follow_turns(AccessibilityHost& host, const MeetPage& page, std::vector<MeetTurn> turns, runtime::Duration period,
                  std::function<std::optional<runtime::Instant>()> sound_started, runtime::Duration step) {
    // The page is copied, so tiles added to the caller's page afterwards are not followed.
    auto following = std::make_shared<Following>(Following{page, std::move(turns), period, std::move(sound_started), step,
                                                           std::vector<std::optional<bool>>(page.indicators.size())});
    update(following, host);
}

}  // namespace tandrel::platform::sim
