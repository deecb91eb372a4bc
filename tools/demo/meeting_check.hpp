#pragma once

// What the demo's report says of a meeting's speaker names, and what is wrong with them: every remote
// participant must name some of the other side's lines and appear in the speech report, and no line may
// carry the name of another participant than the one who spoke most of it.

#include "meeting.hpp"
#include "observer.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tandrel::demo {

struct NamesCheck {
    std::vector<std::string> problems;
    std::size_t named_lines = 0;  // of the other side
    std::size_t them_lines = 0;
};

// `lines`: the final lines; `names_states`: as the observer saw them; `speech_report`: the report the
// service received (null when none came).
NamesCheck check_names(const Meeting& meeting, const std::vector<TranscriptLine>& lines,
                       const std::vector<std::string>& names_states, const nlohmann::json& speech_report);

}  // namespace tandrel::demo
