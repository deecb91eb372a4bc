#pragma once

// How the main window is revealed when the program comes back after an update: shown and focused, shown
// behind the other applications, or created hidden. A normal start has none.

#include <optional>
#include <string_view>

namespace tandrel::ui {

enum class Reveal { Front, Behind, Hidden };

inline constexpr std::string_view RELAUNCH_BEHIND_SWITCH = "--relaunch-behind";
inline constexpr std::string_view RELAUNCH_HIDDEN_SWITCH = "--relaunch-hidden";

}  // namespace tandrel::ui
