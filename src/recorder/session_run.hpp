#pragma once

// The inside of one session task: what it owns, in the order it comes into being, and the steps that
// work on it. Lives in the session task's frame; only that task touches it.

#include "capture/capture_handle.hpp"
#include "recorder/collaborators.hpp"
#include "recorder/controller.hpp"
#include "recorder/desktop.hpp"
#include "recorder/media_pipeline.hpp"
#include "recorder/playback.hpp"
#include "recorder/session.hpp"
#include "runtime/watch.hpp"
#include "upload/active.hpp"
#include "upload/journal.hpp"
#include "upload/outcome.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace tandrel::recorder {

using records::FileProgress;
using upload::uploader::UploadOutcome;

// The first frame's size, or the end of the session.
struct FirstFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class SessionRun {
public:
    explicit SessionRun(Session session);

    runtime::Task<void> run();
    // After an exception ended the run wherever it was: the capture, the watcher and the upload end, the
    // registration goes, the tray comes back to rest, then the flag goes; a quit that reached the session
    // meanwhile still ends the program.
    runtime::Task<void> end_after_failure();

private:
    // Steps 1 to 7; false: the session has ended early.
    bool prepare();
    // Steps 8 and 9; none: the session has ended early.
    runtime::Task<std::optional<FirstFrame>> begin_capture();
    // Steps 10 to 16; false: the session has ended early.
    bool begin_recording(const FirstFrame& first);
    runtime::Task<StopReason> watch_call();
    void on_tick(runtime::Instant now, std::optional<StopReason>& stop);
    runtime::Task<void> stop_and_finish(StopReason reason);

    runtime::Task<void> end_capture();
    // Ends the speaker watcher; its thread is joined on the blocking pool, never on a worker.
    runtime::Task<void> stop_watching();
    void hide_countdown();
    void set_tray(TrayView view);
    // Lets go of the pipeline, the transcript, the channels, the claim and the commands.
    void drop_parts();
    // Releases what the session holds, in the order an early end gives.
    void end_early();

    Session s_;
    std::shared_ptr<Desktop> desktop_;
    std::minstd_rand random_;
    std::optional<std::filesystem::path> folder_;
    std::optional<upload::active::ClaimGuard> claim_;
    Uuid client_start_id_;
    std::filesystem::path journal_path_;
    std::filesystem::path file_path_;
    std::optional<runtime::WatchSender<records::FileProgress>> progress_tx_;
    std::optional<runtime::WatchReceiver<records::FileProgress>> progress_rx_;
    std::optional<runtime::Sender<records::AudioChunk>> chunks_tx_;
    std::optional<runtime::Receiver<records::AudioChunk>> chunks_rx_;
    std::optional<runtime::WatchSender<std::optional<std::string>>> meeting_tx_;
    std::optional<MeetingIdReceiver> meeting_rx_;
    std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline_;
    std::unique_ptr<Transcriber> transcriber_;
    std::shared_ptr<pipeline::MediaPipeline> pipeline_;
    std::optional<runtime::Receiver<pipeline::PipelineEvent>> events_;
    std::optional<capture::CaptureHandle> capture_;
    std::uint32_t window_id_ = 0;
    std::unique_ptr<Docked> docked_;
    std::unique_ptr<SpeakerWatch> watch_;
    std::optional<upload::journal::Journal> journal_;
    runtime::JoinHandle<UploadOutcome> upload_;
    Controller controller_;
    bool manual_ = false;
    bool countdown_shown_ = false;
};

// The status ticker and the meeting-id poll: end by themselves once the session is no longer live.
runtime::Task<void> status_ticker(shell::AppHandle app, CommandSender live, std::shared_ptr<pipeline::MediaPipeline> pipeline);
runtime::Task<void> meeting_id_poll(shell::AppHandle app, std::filesystem::path journal_path, CommandSender live,
                                    runtime::WatchSender<std::optional<std::string>> meeting_ids);

}  // namespace tandrel::recorder
