/*
 * Decides by a fixed order of checks, where the first match answers and the later ones are not
 * consulted. The refusals leave the state alone; falling through them all records the prompt and
 * returns Prompt.
 */
#include "detection/policy.hpp"

#include <utility>

namespace tandrel::detection {

std::string_view decision_name(Decision decision) {
    switch (decision) {
        case Decision::Prompt: return "Prompt";
        case Decision::Recording: return "Recording";
        case Decision::Silenced: return "Silenced";
        case Decision::AlreadyAsked: return "AlreadyAsked";
        case Decision::Dismissed: return "Dismissed";
        case Decision::Cooling: return "Cooling";
    }
    return "Prompt";
}

PromptPolicy::PromptPolicy(runtime::Duration cooldown_time, runtime::Duration snooze_time, Ids silenced_ids)
    : silenced(std::move(silenced_ids)), cooldown(cooldown_time), snooze(snooze_time) {}

Decision PromptPolicy::decide(std::string_view id, runtime::Instant now, bool recording) {
    if (recording) return Decision::Recording;
    if (silenced.contains(id)) return Decision::Silenced;
    if (prompted.contains(id)) return Decision::AlreadyAsked;
    // The end instant itself no longer counts: snoozed until 100, an id is refused at 99 and
    // passes at 100.
    if (auto snoozed = snoozed_until.find(id); snoozed != snoozed_until.end() && now < snoozed->second) {
        return Decision::Dismissed;
    }
    if (auto last = last_prompt.find(id); last != last_prompt.end()) {
        // A stamp in the future counts as just now.
        auto since = now > last->second ? now - last->second : runtime::Duration::zero();
        if (since < cooldown) return Decision::Cooling;
    }
    // Both records are made before answering, so the next call for this id gets AlreadyAsked until
    // the caller takes it out of `prompted`; the cooldown then still applies.
    last_prompt.insert_or_assign(std::string(id), now);
    prompted.emplace(id);
    return Decision::Prompt;
}

void PromptPolicy::dismissed(std::string_view id, runtime::Instant now) {
    snoozed_until.insert_or_assign(std::string(id), now + snooze);
}

}  // namespace tandrel::detection
