#pragma once

// Showing and hiding the meeting prompt's panel, and the application events through which the prompt and
// the tray ask the recording engine to record. Callable from any thread; the window is reached through
// the shell.

#include "common/result.hpp"
#include "recorder/kind.hpp"
#include "ui/prompt_view.hpp"

#include <chrono>
#include <string_view>

namespace tandrel::shell {
class AppHandle;
}

namespace tandrel::ui {

inline constexpr std::string_view PROMPT_WINDOW = "prompt";
inline constexpr std::string_view PROMPT_VIEW_EVENT = "prompt-view";
inline constexpr std::string_view PROMPT_HIDDEN_EVENT = "prompt-hidden";
inline constexpr std::string_view RECORD_REQUESTED_EVENT = "record-requested";
inline constexpr std::string_view KEEP_RECORDING_REQUESTED_EVENT = "keep-recording-requested";

inline constexpr double PROMPT_WIDTH = 384;
// A showing other than the count-down hides itself this long after it was shown, unless something was
// shown or hidden since.
inline constexpr auto PROMPT_AUTO_HIDE = std::chrono::seconds(120);

// The panel's height in points for a view: 156 "Meeting detected", 130 a count-down or a notice that
// offers a permission, 92 any other notice.
double prompt_height(const PromptView& view);

// Sends "prompt-view", sizes, places (4 points inside the top-right corner of the primary monitor's work
// area) and shows the panel, then counts the showing and arms its auto-hide. Nothing when the panel does
// not exist; the first failing step's error otherwise.
Result<void> show_prompt(const shell::AppHandle& app, const PromptView& view);

// Counts the hiding, forgets the shown application, sends "prompt-hidden" and hides the panel; failures
// are printed.
void hide_prompt(const shell::AppHandle& app);

// Sends "record-requested" {"appId", "kind"}; a failure is printed.
void request_recording(const shell::AppHandle& app, std::string_view app_id, records::RecordingKind kind);

// Whether the panel exists and is visible; a failing query counts as hidden.
bool panel_visible(const shell::AppHandle& app);

// Whether detection holds any call application now.
bool call_on_microphone(const shell::AppHandle& app);

}  // namespace tandrel::ui
