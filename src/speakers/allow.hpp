#pragma once

// The page command desktop_allow_speaker_names: asks the user for the Accessibility permission that the
// speaker watcher needs. The first request in a run shows the system's prompt; later ones open the
// Accessibility pane of System Settings, where the user grants it.

#include "shell/app.hpp"

#include <atomic>

namespace tandrel::speakers {

// The system's prompt was already asked for in this run.
inline std::atomic<bool> ASKED{false};

inline constexpr const char* kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// Answers nothing; a failure to open the pane is a diagnostic.
void desktop_allow_speaker_names(const shell::AppHandle& app);

}  // namespace tandrel::speakers
