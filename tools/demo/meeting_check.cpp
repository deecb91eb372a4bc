/*
 * Judges the names on the other side's transcript lines against the meeting that was played. Two
 * separate tests look at a named line: who was speaking at its time, and whose text its words come
 * from; either may have no verdict, and then says nothing. After the lines, each remote
 * participant must have named at least one of them and have intervals in the speech report.
 * Findings are collected rather than returned at the first, so an empty problem list means the
 * check passed.
 */
#include "meeting_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace tandrel::demo {

namespace {

// Minutes and seconds: 83400 ms becomes 1:23.4, and 65000 ms becomes 1:05.0.
std::string at(std::int64_t ms) { return fmt::format("{}:{:04.1f}", ms / 60'000, static_cast<double>(ms % 60'000) / 1000.0); }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The remote participant whose words the line's text is part of, when that is one participant only.
std::optional<std::string> whose_words(const Meeting& meeting, const std::string& text) {
    // Both sides go through spoken_words, so capitals and punctuation do not hinder the match. An
    // empty line has to leave here, since an empty string is found in any text.
    const auto line = joined(spoken_words(text));
    if (line.empty()) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& turn : meeting.turns) {
        if (turn.self || joined(spoken_words(turn.text)).find(line) == std::string::npos) continue;
        // Words that two participants share decide nothing: "the" occurs in both remote texts of
        // the demo's meeting. Two turns of the same participant are no conflict.
        if (found && *found != turn.name) return std::nullopt;
        found = turn.name;
    }
    return found;
}

// The shape is tested before each access because the report comes from outside and may be null. A
// participant listed with no intervals does not count as reported.
bool reported(const nlohmann::json& speech_report, const std::string& name) {
    if (!speech_report.is_object() || !speech_report.contains("participants") || !speech_report["participants"].is_array()) {
        return false;
    }
    for (const auto& participant : speech_report["participants"]) {
        if (participant.is_object() && participant.value("name", "") == name && participant.contains("intervals") &&
            participant["intervals"].is_array() && !participant["intervals"].empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace

NamesCheck check_names(const Meeting& meeting, const std::vector<TranscriptLine>& lines,
                       const std::vector<std::string>& names_states, const nlohmann::json& speech_report) {
    NamesCheck check;
    if (std::find(names_states.begin(), names_states.end(), "watching") == names_states.end()) {
        check.problems.push_back("the program never read the meeting page");
    }
    std::vector<std::string> named;
    for (const auto& line : lines) {
        if (line.speaker != "them") continue;
        ++check.them_lines;
        // A line without a name is counted but is no problem in itself; the loop over the turns
        // finds a participant who named none.
        if (!line.name) continue;
        ++check.named_lines;
        named.push_back(*line.name);
        const auto speaking = speaker_of(meeting, line.start_ms, line.end_ms);
        if (speaking && *speaking != *line.name) {
            check.problems.push_back(fmt::format("the line at {} is named {}, but {} was speaking", at(line.start_ms), *line.name, *speaking));
        }
        // Independent of the time test above, so one wrongly named line can add two problems.
        if (auto said = whose_words(meeting, line.text); said && *said != *line.name) {
            check.problems.push_back(fmt::format("the line at {} is named {}, but says what {} said", at(line.start_ms), *line.name, *said));
        }
    }
    for (const auto& turn : meeting.turns) {
        if (turn.self) continue;
        if (std::find(named.begin(), named.end(), turn.name) == named.end()) {
            check.problems.push_back(fmt::format("no line of the other side is named {}", turn.name));
        }
        if (!reported(speech_report, turn.name)) check.problems.push_back(fmt::format("the speech report leaves out {}", turn.name));
    }
    return check;
}

}  // namespace tandrel::demo
