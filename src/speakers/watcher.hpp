#pragma once

// The speaker watcher of a browser call: the thread "meet-speakers" reads the meeting page twice a second,
// tells the transcript whether names are available (the Accessibility trust) and feeds the speaker
// timeline, reporting each change of the current speaker after the timeline's lock is released.
//
// The recording session owns the handle; dropping it stops the thread and waits for it to end: a page
// read in progress ends at its next accessibility call.

#include "runtime/thread.hpp"
#include "speakers/hooks.hpp"
#include "speakers/names_state.hpp"
#include "speakers/timeline.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::speakers {

// The recording time now in milliseconds, on the time base of the transcript's lines (from the recording
// origin, pauses removed); none while it is not known yet.
using RecordingClock = std::function<std::optional<std::int64_t>()>;

inline constexpr std::chrono::milliseconds kRoundPause{500};

class SpeakerWatch {
public:
    SpeakerWatch(runtime::StopSource stop, runtime::Thread<void> thread);
    SpeakerWatch(SpeakerWatch&&) noexcept = default;
    SpeakerWatch& operator=(SpeakerWatch&&) noexcept;
    SpeakerWatch(const SpeakerWatch&) = delete;
    SpeakerWatch& operator=(const SpeakerWatch&) = delete;
    // Sets the stop flag, then waits for the thread to end.
    ~SpeakerWatch();

private:
    struct Running {
        runtime::StopSource stop;
        runtime::Thread<void> thread;
    };
    static void stop_and_join(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};

// Starts "meet-speakers" on the calling context's clock; none (after a diagnostic) when it cannot start.
std::optional<SpeakerWatch> watch_meet(std::string bundle_id, std::uint32_t window_id,
                                       std::shared_ptr<timeline::SpeakerTimeline> timeline, RecordingClock clock,
                                       std::shared_ptr<SpeakerHooks> hooks);

// The thread's body: rounds until `stop` is requested.
void meet_speakers_thread(const std::string& bundle_id, std::uint32_t window_id,
                          const std::shared_ptr<timeline::SpeakerTimeline>& timeline, const RecordingClock& clock,
                          const std::shared_ptr<SpeakerHooks>& hooks, const runtime::StopChannel& stop);

}  // namespace tandrel::speakers
