#pragma once

// The desktop interface as the recording engine sees it: the tray, the prompt, the nub, the docking, the
// main window and call detection of this folder behind the engine's one interface.

#include "recorder/desktop.hpp"
#include "shell/app.hpp"
#include "ui/prompt_view.hpp"
#include "ui/tray_view.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace tandrel::ui {

// The engine's records in this folder's terms, and back.
TrayView tray_view_of(const recorder::TrayView& view, runtime::Instant now);
PromptView prompt_view_of(const recorder::PromptView& view);

class DesktopInterface final : public recorder::Desktop {
public:
    explicit DesktopInterface(shell::AppHandle app);

    Result<void> set_tray(recorder::TrayView view) override;
    recorder::TrayView tray_view() override;
    Result<void> set_failed(bool any_failed) override;
    Result<void> show_prompt(recorder::PromptView view) override;
    void hide_prompt() override;
    void nub_recording_started() override;
    void nub_recording_stopped() override;
    void nub_show_levels(bool paused, float system, float microphone) override;
    std::unique_ptr<recorder::Docked> dock() override;
    Result<void> leave_recording_page() override;
    bool uses_microphone(std::string_view app_id) override;
    bool is_app_running(std::string_view bundle_id) override;

private:
    shell::AppHandle app_;
    std::mutex mutex_;
    std::optional<UtcTime> recording_started_;  // the engine's start time of the recording view it set
};

}  // namespace tandrel::ui
