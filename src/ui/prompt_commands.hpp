#pragma once

// The page commands of the window "prompt". Each runs on the main thread and answers null, but for the
// page's question of what it shows.

#include "permissions/permission.hpp"
#include "recorder/kind.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tandrel::shell {
class AppHandle;
struct PageCall;
}  // namespace tandrel::shell

namespace tandrel::ui {

class PromptState;

// Hides the prompt, then asks the recording engine for the recording.
void prompt_record(const shell::AppHandle& app, const std::string& app_id, records::RecordingKind kind);
// Forgets the shown application; a dismissal by the user snoozes it for 600 s; hides the prompt.
void prompt_dismiss(const shell::AppHandle& app, PromptState& state, bool by_user);
// Silences every id that shares the application's display name, saves them, hides the prompt and turns a
// tray that offers one of them idle.
void prompt_silence(const shell::AppHandle& app, PromptState& state, const std::string& app_id);
// Hides the prompt, then asks the live recording to keep going.
void prompt_keep_recording(const shell::AppHandle& app);
// Hides the prompt, then asks for the permission (or opens its System Settings pane when it was refused).
void prompt_allow(const shell::AppHandle& app, permissions::Permission permission);

// What the page shows now: the view it was last sent, or null when it was last sent "prompt-hidden" or
// nothing yet. The page asks once it listens: a view sent while it was still loading never reached it.
nlohmann::ordered_json prompt_current_view(const PromptState& state);

// The dispatcher's share for these six commands: reads the arguments (a call whose arguments cannot be
// read is refused with the shell's wording and runs nothing), runs the command and answers it. False for
// any other command.
bool handle_prompt_command(const shell::AppHandle& app, shell::PageCall& call);

}  // namespace tandrel::ui
