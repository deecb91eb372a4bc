/*
 * Keeps a history of what the driven program showed, built from repeated calls of look. A look
 * asks for the tray's labels and for the events since the last look, and the event handlers fold
 * these into lists that grow only when something changed. Transcript lines are held by id, so a
 * later version replaces an earlier one and final_lines can sort what is left at the end. Changes
 * between two looks are caught through the event record, but a tray menu that came and went in
 * between is not.
 */
#include "observer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tandrel::demo {

using nlohmann::json;

void Observer::look(DrivenProgram& program) {
    // No labels: the tray is not made yet, or already gone while the program ends; neither is a menu it showed.
    if (auto labels = program.value({{"op", "tray"}}); labels && labels->is_array() && !labels->empty()) {
        std::string view;
        for (const auto& label : *labels) view += (view.empty() ? "" : " | ") + label.get<std::string>();
        // Compared with the latest view only, so a menu that returns after another one is listed
        // again.
        if (tray_.empty() || tray_.back() != view) tray_.push_back(view);
        // Stays true once set, even after the tray stops naming the application.
        offered_ = offered_ || view.find(app_name_) != std::string::npos;
    }
    if (auto events = new_events(program, "prompt", prompt_seen_)) {
        for (const auto& event : *events) prompt_event(event);
    }
    // An empty list still counts as an answer; the snapshot is asked for only when there is no
    // event record to read. Repeating the snapshot does no harm, because lines are keyed by id and
    // unchanged states are not added again.
    if (auto events = new_events(program, "main", main_seen_)) {
        for (const auto& event : *events) main_event(event);
    } else if (auto snapshot = program.invoke("main", "desktop_live_transcript"); snapshot && snapshot->is_object()) {
        // The desktop shell keeps no record of what it sent: the transcript as a page that loads now gets it.
        main_event(json{{"event", "desktop-transcript"}, {"payload", *snapshot}});
    }
}

bool Observer::tray_showed(const std::string& text) const {
    return std::any_of(tray_.begin(), tray_.end(), [&](const std::string& view) { return view.find(text) != std::string::npos; });
}

// The position moves only on a usable answer, so after a failed request the next look asks from
// the same place. The count of missed events is shared by both windows.
std::optional<json> Observer::new_events(DrivenProgram& program, const std::string& window, std::uint64_t& seen) {
    auto answer = program.value({{"op", "events"}, {"window", window}, {"since", seen}});
    if (!answer || !answer->is_object()) return std::nullopt;
    seen = answer->value("next", seen);
    missed_ += answer->value("missed", std::uint64_t{0});
    return answer->value("events", json::array());
}

void Observer::prompt_event(const json& event) {
    const std::string name = event.value("event", "");
    const json payload = event.value("payload", json());
    if (name == "prompt-hidden") {
        prompt_.push_back("hidden");
        return;
    }
    // The payload must be an object from here on: value() throws on any other JSON type.
    if (name != "prompt-view" || !payload.is_object()) return;
    const std::string kind = payload.value("kind", "");
    if (kind == "detected") {
        prompt_.push_back(fmt::format("detected {} ({})", payload.value("appName", ""), payload.value("appId", "")));
    } else if (kind == "autoStopCountdown") {
        const auto seconds = std::to_string(payload.value("secondsLeft", 0));
        // Seconds join the entry while the countdown is the latest view: 10, 10, 9 gives
        // "countdown 10 9". After any other view a new countdown gets its own entry.
        if (!prompt_.empty() && prompt_.back().starts_with("countdown")) {
            // The leading space compares whole numbers; without it a 0 would seem to be there
            // already after "countdown 10".
            if (!prompt_.back().ends_with(" " + seconds)) prompt_.back() += " " + seconds;
        } else {
            prompt_.push_back("countdown " + seconds);
        }
    } else if (kind == "message") {
        notice_ = payload.value("notice", "");
        prompt_.push_back("message " + *notice_);
    } else {
        // A kind not known here is kept as raw JSON rather than dropped.
        prompt_.push_back(payload.dump());
    }
}

void Observer::main_event(const json& event) {
    if (event.value("event", "") != "desktop-transcript") return;
    const json payload = event.value("payload", json());
    if (!payload.is_object()) return;
    const std::string status = payload.value("status", "");
    if (!status.empty() && (statuses_.empty() || statuses_.back() != status)) statuses_.push_back(status);
    const std::string names = payload.value("names", "");
    if (!names.empty() && (names_.empty() || names_.back() != names)) names_.push_back(names);
    // Lines are merged, not replaced as a set: one that a later payload does not mention stays
    // until its id is listed as removed.
    for (const auto& line : payload.value("lines", json::array())) {
        if (line.is_object() && line.contains("id")) lines_[line["id"].get<std::int64_t>()] = line;
    }
    // Comes after the lines, so an id found in both lists ends up removed.
    for (const auto& id : payload.value("removed", json::array())) {
        if (id.is_number_integer()) lines_.erase(id.get<std::int64_t>());
    }
}

std::vector<std::string> Observer::prompt_views() const { return prompt_; }

std::vector<TranscriptLine> Observer::final_lines() const {
    std::vector<TranscriptLine> out;
    for (const auto& [id, line] : lines_) {
        if (!line.value("isFinal", false)) continue;
        TranscriptLine t{.speaker = line.value("speaker", ""),
                         .name = std::nullopt,
                         .text = line.value("text", ""),
                         .start_ms = line.value("startMs", std::int64_t{0}),
                         .end_ms = line.value("endMs", std::int64_t{0})};
        // Tested for a string first, because the name may be absent or null, and reading null as a
        // string would throw.
        if (line.contains("name") && line["name"].is_string()) t.name = line["name"].get<std::string>();
        out.push_back(std::move(t));
    }
    // The map hands the lines over by id, and the stable sort keeps that order for lines with the
    // same start.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
    return out;
}

}  // namespace tandrel::demo
