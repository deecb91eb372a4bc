#pragma once

// Whether speaker names are available to the transcript, as the page sees it ("names").

#include <cstdint>
#include <string_view>

namespace tandrel::speakers {

enum class NamesState : std::uint8_t {
    Off = 0,          // no watcher has reported: the call has none, or it has not run a round yet
    NeedsAccess = 1,  // the watcher runs but the program may not read other applications' windows
    Watching = 2,     // the watcher reads the browser's page
};

constexpr std::string_view json_name(NamesState state) {
    switch (state) {
        case NamesState::Off: return "off";
        case NamesState::NeedsAccess: return "needsAccess";
        case NamesState::Watching: return "watching";
    }
    return "off";
}

}  // namespace tandrel::speakers
