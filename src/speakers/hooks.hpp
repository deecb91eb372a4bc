#pragma once

// How the speaker watcher reports to the recording's transcript without knowing it.

#include "speakers/names_state.hpp"

#include <cstdint>

namespace tandrel::speakers {

class SpeakerHooks {
public:
    virtual ~SpeakerHooks() = default;

    // The names state as the watcher sees it now; called when it changes.
    virtual void source(NamesState state) = 0;
    // The current speaker changed at `now` (milliseconds on the watcher's clock). The watcher calls this
    // only after the timeline's lock is released: the transcript takes its own lock and then the timeline's.
    virtual void moved(std::uint64_t now) = 0;
};

}  // namespace tandrel::speakers
