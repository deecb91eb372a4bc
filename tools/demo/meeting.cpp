/*
 * Builds one looping conversation and derives from it what the demo's other parts need, so that
 * sound, page and expected words share a timetable. make_meeting_voices has the lines spoken and
 * hands them to make_meeting, which lays them out as turns and mixes the lanes. From those turns
 * meet_call makes the call's plan, meeting_script the words with their times, and speaker_of the
 * answer to who spoke when. Turn times count from the start of a loop; meeting_script and
 * speaker_of add whole periods to reach later rounds, and both check for a period of 0 first.
 */
#include "meeting.hpp"

#include "conversation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tandrel::demo {

namespace {

// Long enough for the recogniser to end one participant's utterance before the next begins.
constexpr std::size_t kPause = 1'200 * kRate / 1000;
// The second window of the browser, which is not the meeting's.
constexpr std::uint32_t kOtherWindow = 52;
constexpr std::string_view kOtherTitle = "New Tab - Google Chrome";

// Half of kRate samples give 0.5: the cast makes this a floating-point division.
double seconds(std::size_t samples) { return static_cast<double>(samples) / kRate; }

// The machine as the call finds it, as JSON text. Every step is at time 0, so the array's order is
// what puts one before another: devices before the defaults that name them, the browser before its
// windows, the microphone taken last.
std::string meet_scenario() {
    using nlohmann::ordered_json;
    ordered_json steps = ordered_json::array();
    // A braced list of pairs that begin with a string becomes a JSON object, so one call adds a
    // step such as {"at": 0, "default_output": "Speakers"}.
    auto at_start = [&](const char* key, ordered_json value) { steps.push_back({{"at", 0}, {key, std::move(value)}}); };
    at_start("add_device", {{"uid", "Speakers"}, {"name", "MacBook Speakers"}, {"output", true}});
    at_start("add_device", {{"uid", std::string{kMicrophone}}, {"name", "MacBook Microphone"}, {"input_channels", 1},
                            {"sample_rate", 48000}});
    at_start("default_output", "Speakers");
    at_start("default_input", std::string{kMicrophone});
    at_start("spawn", {{"pid", kBrowserPid}, {"bundle_id", std::string{kBrowserApp}}});
    at_start("open_window", {{"window_id", kOtherWindow}, {"owner_pid", kBrowserPid}, {"title", std::string{kOtherTitle}},
                             {"x", 60}, {"y", 60}, {"width", 960}, {"height", 600}});
    at_start("open_window", {{"window_id", kMeetWindow}, {"owner_pid", kBrowserPid}, {"title", std::string{kMeetTitle}},
                             {"x", 100}, {"y", 80}, {"width", 1280}, {"height", 720}});
    at_start("start_input", kBrowserPid);
    return ordered_json{{"steps", steps}}.dump();
}

}  // namespace

// Takes the list by value because it scales the samples in place. An empty list gives no turns and
// a period of 0.
Meeting make_meeting(std::vector<Spoken> spoken) {
    std::size_t length = 0;
    for (const auto& s : spoken) length += s.samples.size() + kPause;
    // Rounded up to whole blocks: were a block 480 samples, 1000 would become 1440. The extra
    // samples stay silent and lengthen the last pause.
    length = (length + kBlock - 1) / kBlock * kBlock;

    Meeting meeting;
    meeting.sound.far.assign(length, 0.0f);
    meeting.sound.user.assign(length, 0.0f);
    std::size_t at = 0;
    for (auto& s : spoken) {
        // Scaled before the copy below, which would otherwise carry the voice's own level into the
        // lane.
        normalise(s.samples, s.self ? 0.5f : 0.6f);
        auto& lane = s.self ? meeting.sound.user : meeting.sound.far;
        std::copy(s.samples.begin(), s.samples.end(), lane.begin() + static_cast<std::ptrdiff_t>(at));
        // The turn ends with its samples, not with the pause: after a first turn of 2 s the next
        // one starts at 3.2 s.
        meeting.turns.push_back(Turn{s.name, s.self, seconds(at), seconds(at + s.samples.size()), s.text});
        at += s.samples.size() + kPause;
    }
    // Taken from the rounded length, so that the turns repeat exactly when the sound does.
    meeting.period = seconds(length);
    meeting.sound.echo = echo_of(meeting.sound.far);
    meeting.sound.microphone.resize(length);
    for (std::size_t i = 0; i < length; ++i) meeting.sound.microphone[i] = meeting.sound.user[i] + meeting.sound.echo[i];
    return meeting;
}

// Stops at the first voice that fails and returns its error; a folder that already exists is no
// error.
Result<Meeting> make_meeting_voices(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("could not create {}: {}", folder.string(), error.message());
    struct Line {
        const char* name;
        bool self;
        const char* voice;
        const char* text;
    };
    const Line lines[] = {
        {"Priya Raman", false, "en-gb+f2",
         "Good morning. The beta build is ready, and the crash reports are down by half since Monday."},
        {"Tom Becker", false, "en-us+m3", "Great news. I will send the release notes to the support team this afternoon."},
        {"Sam Carter", true, "en-us+f3", "Thanks, both of you. Then we ship it on Thursday."},
    };
    std::vector<Spoken> spoken;
    for (const auto& line : lines) {
        // The number is the count of voices made so far, so the two remote ones become
        // participant-0 and participant-1 and no two voices share a name in the folder.
        auto samples = speak(line.text, line.voice, line.self ? "user" : std::string{"participant-"} + std::to_string(spoken.size()), folder);
        if (!samples) return samples.error();
        spoken.push_back(Spoken{line.name, line.self, std::move(*samples), line.text});
    }
    return make_meeting(std::move(spoken));
}

// Adds up, for each remote turn, the seconds it shares with the range over the rounds the range
// touches. With a period of 20 s and a turn from 3 to 5, a line from 22.5 to 24 s falls in round
// 1, where the turn lies at 23 to 25, and shares 1 s with it. Turns are compared one by one, even
// where two have the same name.
std::optional<std::string> speaker_of(const Meeting& meeting, std::int64_t start_ms, std::int64_t end_ms) {
    if (meeting.period <= 0 || end_ms <= start_ms) return std::nullopt;
    const double start = static_cast<double>(start_ms) / 1000.0;
    const double end = static_cast<double>(end_ms) / 1000.0;
    std::optional<std::string> best;
    double most = 0;
    for (const auto& turn : meeting.turns) {
        if (turn.self) continue;
        double heard = 0;
        // Starts at the round that holds the start and goes on while rounds begin before the end,
        // so a line across the loop's seam is counted on both sides.
        for (auto round = std::floor(start / meeting.period); round * meeting.period < end; round += 1) {
            const double from = turn.from + round * meeting.period;
            const double to = turn.to + round * meeting.period;
            heard += std::max(0.0, std::min(end, to) - std::max(start, from));
        }
        // Strictly more: a tie stays with the earlier turn, and a range that falls into a pause
        // names nobody.
        if (heard > most) {
            most = heard;
            best = turn.name;
        }
    }
    return best;
}

local_service::ConnectionScript meeting_script(const Meeting& meeting, double seconds) {
    local_service::ConnectionScript script;
    // With a period of 0 the loop below would not advance and never end.
    if (meeting.period <= 0) return script;
    // A round that begins before the limit is written in full, so the script may run past it.
    for (double round = 0; round * meeting.period < seconds; round += 1) {
        for (const auto& turn : meeting.turns) {
            auto words = spoken_words(turn.text);
            if (words.empty()) continue;
            std::size_t letters = 0;
            // The extra one stands for the gap after the word and gives even a one-letter word
            // some room.
            for (const auto& w : words) letters += w.size() + 1;
            const double from = turn.from + round * meeting.period;
            const double per_letter = (turn.to - turn.from) / static_cast<double>(letters);
            local_service::ScriptedUtterance utterance;
            double at = from;
            for (auto& w : words) {
                // "Good morning" over 1.3 s has 5 + 8 = 13 shares of 0.1 s: "good" runs from 0 to
                // 0.45 and "morning" from 0.5 to 1.22. The last tenth of a word's share is
                // silence. The length is worked out first because the next line moves the word
                // away.
                const double length = per_letter * static_cast<double>(w.size() + 1);
                utterance.push_back({std::move(w), at, at + length * 0.9});
                at += length;
            }
            script.push_back(std::move(utterance));
        }
    }
    return script;
}

std::vector<std::string> spoken_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise be lost when the text ends in a
    // letter.
    for (char c : text + " ") {
        // Letters and apostrophes make words and anything else parts them: "Don't stop." gives
        // "don't" and "stop". The cast matters because isalpha is undefined for negative values.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has no promised content, so it is emptied before the next word.
            word.clear();
        }
    }
    return words;
}

CallPlan meet_call(const Meeting& meeting) {
    nlohmann::json tiles = nlohmann::json::array();
    nlohmann::json turns = nlohmann::json::array();
    for (std::size_t i = 0; i < meeting.turns.size(); ++i) {
        const auto& turn = meeting.turns[i];
        tiles.push_back({{"name", turn.name}, {"self", turn.self}});
        // A turn names its tile by position, which holds because both arrays grow together in this
        // loop.
        turns.push_back({{"tile", i}, {"from", turn.from}, {"to", turn.to}});
    }
    const nlohmann::json other = {{"window_id", kOtherWindow}, {"title", std::string{kOtherTitle}}};
    nlohmann::json page = {{"op", "meet_page"},
                           {"pid", kBrowserPid},
                           {"window_id", kMeetWindow},
                           {"title", std::string{kMeetTitle}},
                           {"tiles", std::move(tiles)},
                           {"turns", std::move(turns)},
                           {"period", meeting.period},
                           {"other_windows", nlohmann::json::array({other})}};
    // The scenario and the page must describe the same browser: both take the process and window
    // ids and the titles from the same constants.
    return CallPlan{std::string{kBrowserApp}, std::string{kBrowserAppName},
                    fmt::format("a simulated meeting in {} (\"{}\")", kBrowserApp, kMeetTitle), kBrowserPid, meet_scenario(),
                    call_lets_go_scenario(kBrowserPid), std::move(page)};
}

}  // namespace tandrel::demo
