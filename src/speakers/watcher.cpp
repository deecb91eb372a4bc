/*
 * Runs a thread that reads the meeting page in rounds and passes on who is speaking. `watch_meet`
 * starts it and returns a handle that stops and joins it when dropped or replaced. Each round
 * checks the access permission, reads the tiles, gives them to the timeline and calls the hooks if
 * the current speaker changed. What was last reported and logged lives in the thread function, so
 * an unchanged round stays silent.
 */
#include "speakers/watcher.hpp"

#include "diagnostics/diagnostics.hpp"
#include "platform/accessibility.hpp"
#include "speakers/browser_reader.hpp"

#include <algorithm>
#include <utility>

namespace tandrel::speakers {

SpeakerWatch::SpeakerWatch(runtime::StopSource stop, runtime::Thread<void> thread)
    : running_(std::make_unique<Running>(Running{std::move(stop), std::move(thread)})) {}

SpeakerWatch& SpeakerWatch::operator=(SpeakerWatch&& other) noexcept {
    if (this != &other) {
        // The old thread has ended before the new one is taken over. `other` is left without a
        // thread, so its destructor has nothing to join.
        stop_and_join(std::move(running_));
        running_ = std::move(other.running_);
    }
    return *this;
}

SpeakerWatch::~SpeakerWatch() { stop_and_join(std::move(running_)); }

void SpeakerWatch::stop_and_join(std::unique_ptr<Running> running) {
    if (!running) return;
    // The request must come before the join: the loop ends only on a stop, so joining first would
    // wait forever.
    running->stop.request_stop();
    // A failure of the thread was already reported by the thread itself; the recording goes on.
    (void)running->thread.join();
}

std::optional<SpeakerWatch> watch_meet(std::string bundle_id, std::uint32_t window_id,
                                       std::shared_ptr<timeline::SpeakerTimeline> timeline, RecordingClock clock,
                                       std::shared_ptr<SpeakerHooks> hooks) {
    auto context_clock = runtime::current_clock();
    runtime::StopSource stop(context_clock);
    auto thread = runtime::spawn_thread(
        "meet-speakers", context_clock,
        [bundle_id = std::move(bundle_id), window_id, timeline = std::move(timeline), clock = std::move(clock),
         hooks = std::move(hooks), channel = stop.channel()] {
            meet_speakers_thread(bundle_id, window_id, timeline, clock, hooks, channel);
        });
    // Failing to start costs the recording only its speaker names: the caller gets none instead of
    // an error.
    if (!thread) {
        diagnostics::write("speakers: could not start watching the call: {}", thread.error().message);
        return std::nullopt;
    }
    return SpeakerWatch(std::move(stop), std::move(*thread));
}

void meet_speakers_thread(const std::string& bundle_id, std::uint32_t window_id,
                          const std::shared_ptr<timeline::SpeakerTimeline>& timeline, const RecordingClock& clock,
                          const std::shared_ptr<SpeakerHooks>& hooks, const runtime::StopChannel& stop) {
    platform::BrowserReader reader(bundle_id, window_id);
    // A stop ends a page read between two accessibility calls instead of after the whole page.
    const auto stopped = [&stop] { return stop.stop_requested(); };
    // Empty at the start, so the first round reports its state whichever it is.
    std::optional<NamesState> reported;
    std::optional<std::string> logged;

    while (!stop.stop_requested()) {
        // Asked again every round, so access granted or withdrawn during a call takes effect in
        // the next round without a restart.
        const bool trusted = ::tandrel::platform::ax::AXIsProcessTrusted();
        const NamesState state = trusted ? NamesState::Watching : NamesState::NeedsAccess;
        if (reported != state) {
            if (hooks) hooks->source(state);
            reported = state;
        }
        if (trusted) {
            if (auto roster = reader.read(meet::MEET_LAYOUT, stopped)) {
                std::string description = roster->describe();
                if (logged != description) {
                    diagnostics::write("speakers: {}: Meet tiles: {}", bundle_id, description);
                    logged = std::move(description);
                }
                // Before the recording's first audio there is no time to put a reading at.
                if (auto now = clock ? clock() : std::nullopt) {
                    // A time before the recording's start counts as its start: -120 becomes 0.
                    // This also keeps the unsigned conversion for `moved` from turning a negative
                    // time into a huge one.
                    const std::int64_t at = std::max<std::int64_t>(*now, 0);
                    // observe has released the timeline's lock when it returns: moved takes the transcript's.
                    if (timeline && timeline->observe(at, *roster) && hooks) hooks->moved(static_cast<std::uint64_t>(at));
                }
            } else if (logged) {
                diagnostics::write("speakers: {}: no Meet tiles", bundle_id);
                // Forgetting the text logs the loss of the tiles once, and logs the same roster
                // again should it come back.
                logged.reset();
            }
        }
        if (stop.wait_for(kRoundPause)) break;
    }
}

}  // namespace tandrel::speakers
