#pragma once

// One recording's session: a task on the asynchronous runtime that owns everything that exists once per
// recording (the upload claim, the file and its journal, the channels between pipeline, upload and live
// transcript, the pipeline, the running capture, the docked window, the speaker watcher, the upload task,
// the status ticker and the meeting-id poll), turns commands into pauses, resumes and stops, and at the
// end runs the stop sequence in its fixed order. Nobody awaits it.
//
// Early ends (before the recording properly runs) release in one order: the speaker watch, the docking,
// the pipeline, the transcript (unfinished), the channels, the claim, the command receiver, then the
// registration and last the recording flag; a quit that reached the session meanwhile then ends the program.

#include "recorder/kind.hpp"
#include "recorder/recorder_state.hpp"
#include "recorder/recording_flag.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "upload/journal.hpp"
#include "upload/outcome.hpp"
#include "upload/active.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tandrel::recorder {

inline constexpr std::chrono::seconds kFirstFrameLimit{15};
inline constexpr std::chrono::milliseconds kStatusEvery{100};
inline constexpr std::chrono::milliseconds kMeetingPollEvery{100};
inline constexpr std::chrono::seconds kControllerEvery{1};
inline constexpr std::chrono::seconds kQuitUploadLimit{30};

// What the start hands to the session task.
struct Session {
    shell::AppHandle app;
    std::string app_id;
    records::RecordingKind kind = records::RecordingKind::Video;
    records::CaptureTarget target;
    std::string capture_id;
    Registration registration;
    RecordingFlagGuard flag;
    CommandReceiver commands;
};

runtime::Task<void> session_task(Session session);

// The journal as the session first writes it, right after the first frame.
upload::journal::Journal new_journal(const Uuid& client_start_id, const std::string& app_id,
                                     const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                                     records::RecordingKind kind, UtcTime started_at);

// Removes a file; every failure, a missing file included, is ignored.
void discard(const std::filesystem::path& path);

// The wait for the upload: the task's own outcome, Failed with the task's failure, or Interrupted ("the
// upload did not finish in time") when the limit passes first (the task is then stopped). The claim goes
// when the task has ended.
runtime::Task<upload::uploader::UploadOutcome> join_upload(std::optional<runtime::Duration> limit,
                                                           runtime::JoinHandle<upload::uploader::UploadOutcome> upload,
                                                           std::optional<upload::active::ClaimGuard> claim);

// The outcome's notice ("saved", "tooShort", "uploadPaused", "uploadFailed") and diagnostic.
void report_outcome(const shell::AppHandle& app, const upload::uploader::UploadOutcome& outcome);

// Brings the tray back to its resting view (signed out, or idle after the finishing view) and refreshes
// "Show failed recordings"; also run after every resume pass of the upload runner.
void settle_tray(const shell::AppHandle& app, const std::filesystem::path& recordings_dir);

}  // namespace tandrel::recorder
