#pragma once

// Whether to offer a recording for a call application that holds the microphone now. Pure state: the
// caller passes the monotonic instant and whether a recording runs, and guards the policy with a mutex
// (the prompt state's policy lock). Only a `Prompt` answer changes it, and giving that answer is what
// records the prompt.

#include "runtime/clock.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tandrel::detection {

// The names are what the prompt's diagnostic lines print.
enum class Decision : std::uint8_t {
    Prompt = 0,        // offer a recording now
    Recording = 1,     // a recording runs
    Silenced = 2,      // the user chose never to be asked for this application
    AlreadyAsked = 3,  // prompted during this use of the microphone
    Dismissed = 4,     // the user dismissed its prompt less than the snooze ago
    Cooling = 5,       // prompted less than the cooldown ago
};

std::string_view decision_name(Decision decision);

struct PromptPolicy {
    using Ids = std::set<std::string, std::less<>>;
    using Instants = std::map<std::string, runtime::Instant, std::less<>>;

    PromptPolicy(runtime::Duration cooldown, runtime::Duration snooze, Ids silenced);

    // The first rule that applies answers; only Prompt stamps `last_prompt` and marks the id prompted.
    Decision decide(std::string_view id, runtime::Instant now, bool recording);
    // A dismissal by the user: the id is snoozed until now + snooze, replacing an earlier snooze.
    void dismissed(std::string_view id, runtime::Instant now);

    // The prompt adds to `silenced` (and saves it) and takes ids out of `prompted` when an application
    // lets the microphone go.
    Ids silenced;
    Instants last_prompt;    // never shrinks
    Instants snoozed_until;  // replaced by the next dismissal; an expired entry simply stops counting
    Ids prompted;
    runtime::Duration cooldown;
    runtime::Duration snooze;
};

}  // namespace tandrel::detection
