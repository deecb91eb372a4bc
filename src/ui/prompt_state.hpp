#pragma once

// The meeting prompt's shared state, a managed state registered once by `PromptState::install`: the
// policy, the detection thread's handle, the show counter, which application's "Meeting detected" is on
// screen, the outcomes already logged, the recording flag, and what the panel's page was last sent.
//
// Threads that come here: the detection thread (the tick), the main thread (page commands, the tray's
// record item), the recording engine's tasks (show, hide, the flag, the poller), the update task and the
// auto-hide timers. Each mutex guards its one field; none is held while another is taken (except the
// poller's, under which the tracker's is taken briefly), and none is held while a window query waits for the
// main thread.

#include "common/result.hpp"
#include "detection/poller.hpp"
#include "detection/policy.hpp"
#include "recorder/recording_flag.hpp"
#include "ui/prompt_view.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace tandrel::shell {
class AppHandle;
}

namespace tandrel::ui {

inline constexpr auto PROMPT_COOLDOWN = std::chrono::seconds(30);
inline constexpr auto PROMPT_SNOOZE = std::chrono::seconds(600);

class PromptState {
public:
    // Reads the silenced ids from the settings, registers the state, builds the hidden panel "prompt" on
    // "prompt.html", registers the desktop interface that the recording engine calls, and starts the
    // detection thread (a tick a second on the application's clock). Fails when the data folder cannot be
    // resolved or the window cannot be built.
    static Result<void> install(const shell::AppHandle& app);

    PromptState(std::filesystem::path app_dir, detection::PromptPolicy policy, std::shared_ptr<recorder::RecordingFlag> recording);
    // Stops and joins the detection thread first, while every field its tick uses still exists.
    ~PromptState();
    PromptState(const PromptState&) = delete;
    PromptState& operator=(const PromptState&) = delete;

    // Stops the detection thread. The program's exit path calls it while the event loop still runs: a
    // tick may be waiting for the main thread.
    void stop_detection();

    const std::filesystem::path app_dir;

    std::mutex policy_mutex;
    detection::PromptPolicy policy;

    std::mutex poller_mutex;
    std::optional<detection::poller::PollerHandle> poller;

    // Every show and every hide adds 1; a pending auto-hide holds the value of its showing.
    std::atomic<std::uint64_t> shows{0};

    std::mutex shown_mutex;
    std::optional<std::string_view> shown;  // a table id: the detected prompt on screen

    std::mutex outcomes_mutex;
    std::map<std::string_view, PromptOutcome> outcomes;  // by table id, the last one logged

    // What the panel's page was last sent: the view, or none after "prompt-hidden" (and before any view).
    // Main thread only: every send to the page is made there, so the page's question for it (a page that
    // loaded after a send heard nothing of it) falls between two sends and is answered with what the sends
    // before it left.
    std::optional<PromptView> page_view;

    // The recording engine's flag: held while a recording is being started or captured, or while an update
    // installs. The prompt only reads it.
    const std::shared_ptr<recorder::RecordingFlag> recording;
};

}  // namespace tandrel::ui
