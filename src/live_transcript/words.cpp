/*
 * Turns text into its lower-case words, in text order; text without an alphanumeric run gives an
 * empty list.
 */
#include "common/unicode.hpp"
#include "live_transcript/lines.hpp"

namespace tandrel::live_transcript::lines {

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (auto run : unicode::alphanumeric_runs(text)) out.push_back(unicode::to_lower(run));
    return out;
}

}  // namespace tandrel::live_transcript::lines
