#pragma once

// The meeting in the browser: Google Chrome shows a meeting page with two remote participants and the user,
// and takes the microphone. The two participants speak in turn (two espeak-ng voices in the browser's
// sound), then the user answers, over and over; the page lights each one's tile while they speak. Chrome
// also has a second, smaller window, so the recording has to pick the meeting's.

#include "call_scenario.hpp"
#include "common/result.hpp"
#include "conversation.hpp"
#include "local_service/local_service.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::demo {

inline constexpr std::string_view kBrowserApp = "com.google.Chrome";
inline constexpr std::string_view kBrowserAppName = "Google Chrome";
inline constexpr std::int32_t kBrowserPid = 800;
inline constexpr std::uint32_t kMeetWindow = 51;
inline constexpr std::string_view kMeetTitle = "Meet - Design review";

// One participant's turn in the loop, in seconds from its start.
struct Turn {
    std::string name;
    bool self = false;  // the user's own tile
    double from = 0;
    double to = 0;
    std::string text;  // what they say
};

struct Meeting {
    Conversation sound;  // far: what the browser plays; microphone: the user and the echo of the far side
    std::vector<Turn> turns;  // in the loop's order, the user's last
    double period = 0;        // the loop's length in seconds
};

// A participant's words as samples (mono 48 kHz).
struct Spoken {
    std::string name;
    bool self = false;
    std::vector<float> samples;
    std::string text;
};

// Lays the spoken turns out one after the other, each followed by a pause; the remote ones go to the far
// side, the user's to the microphone.
Meeting make_meeting(std::vector<Spoken> spoken);

// The meeting's voices, made in `folder`.
Result<Meeting> make_meeting_voices(const std::filesystem::path& folder);

// Words as the transcript writes them: lower case, without punctuation.
std::vector<std::string> spoken_words(const std::string& text);

// The remote participant who spoke most of [start, end] (milliseconds from the loop's first start), if any did.
std::optional<std::string> speaker_of(const Meeting& meeting, std::int64_t start_ms, std::int64_t end_ms);

// What the stand-in speech-to-text service hears, for both lanes alike (each hears only its own side's sound):
// every turn's words, spread over the turn by their length, round after round for `seconds` of audio.
local_service::ConnectionScript meeting_script(const Meeting& meeting, double seconds);

// The browser, its windows and the meeting page, with the page's turns.
CallPlan meet_call(const Meeting& meeting);

}  // namespace tandrel::demo
