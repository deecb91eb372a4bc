#pragma once

// What a recording is, as every subsystem that handles one names it: its kind, the pseudo application ids
// of manual recordings and the recording's title.

#include <string>
#include <string_view>

namespace tandrel::records {

enum class RecordingKind { Video = 0, Audio = 1 };

// Pseudo application ids of manual recordings; recognised only by exact, case-sensitive comparison.
inline constexpr std::string_view SCREEN_APP_ID = "tandrel.screen";
inline constexpr std::string_view AUDIO_APP_ID = "tandrel.audio";

// "Screen recording", "Audio recording", or the name followed by " call".
std::string recording_title(std::string_view app_id, std::string_view app_name);

}  // namespace tandrel::records
