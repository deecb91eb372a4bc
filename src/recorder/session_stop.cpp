// The stop sequence of a session, in its fixed order: off the screen, capture ended, the recording flag
// given back (a new recording may start from here), the file finished, offered for playback, the
// transcript left to finish, the upload awaited with the claim still held, and the outcome told.

#include "auth/tokens.hpp"
#include "diagnostics/diagnostics.hpp"
#include "recorder/quit.hpp"
#include "recorder/session_run.hpp"
#include "recorder/start.hpp"
#include "upload/resume.hpp"
#include "upload/runner.hpp"
#include "runtime/time.hpp"

#include <utility>

namespace tandrel::recorder {

namespace {

// What finishing on the blocking pool answers: the job itself may fail apart from the file.
struct Finished {
    Result<void> file;
};

}  // namespace

runtime::Task<void> SessionRun::stop_and_finish(StopReason reason) {
    // 1. to 4. Off the screen.
    hide_countdown();
    co_await stop_watching();
    docked_.reset();
    // 5. to 7. Pages see the recording end; the nub and the tray follow.
    auto& state = s_.app.state<RecorderState>();
    state.close(s_.registration.sender());
    desktop_->nub_recording_stopped();
    set_tray(tray_view::Finishing{});
    // 8. Capture ends.
    co_await end_capture();
    // 9. and 10. Nothing counts as recording any more, and a new recording may start. A quit that came
    // after the loop had ended is still a quit: the user was told the program would end. An exit asked
    // for from here until the file is complete waits for the file, whose tail it would otherwise cut.
    std::optional<FinishingFile> finishing_file;
    finishing_file.emplace(s_.app);
    if (s_.registration.release()) reason = StopReason::Quit;
    s_.flag.release();
    // 11. and 12. The file, and its playback copy, linked before the final progress lets the upload
    // finalise and remove the recording.
    std::optional<playback::PreparedKeep> keep = playback::prepare_keep(s_.app, s_.capture_id, file_path_);
    auto finish = [pipeline = pipeline_] { return Finished{pipeline->finish()}; };
    auto finish_job = runtime::spawn_blocking(std::move(finish));
    std::optional<Result<Finished>> finished;
    if (reason == StopReason::Quit) {
        // A quit waits for the file no longer than any exit does; what reached the disk stays readable.
        finished = co_await runtime::timeout(kFinishingExitLimit, std::move(finish_job));
    } else {
        finished = co_await std::move(finish_job);
    }
    finishing_file.reset();
    bool file_ok = false;
    if (!finished) {
        diagnostics::write("could not finish the recording file: it did not finish in time");
    } else if (!*finished) {
        diagnostics::write("the recording task failed: {}", finished->error().message);
    } else if (!(*finished)->file) {
        diagnostics::write("could not finish the recording file: {}", (*finished)->file.error().message);
    } else {
        file_ok = true;
    }
    if (!file_ok) keep.reset();
    playback::offer_recording(s_.app, s_.capture_id, std::move(keep), s_.kind);
    // 13. The transcript finishes on its own.
    if (transcriber_) {
        auto finishing = [](std::unique_ptr<Transcriber> transcriber) -> runtime::Task<void> {
            co_await transcriber->finish();
        };
        s_.app.runtime().spawn_detached(finishing(std::move(transcriber_)));
    }
    // 14. The upload, with the claim held until the wait ends.
    std::optional<runtime::Duration> limit;
    if (reason == StopReason::Quit) limit = std::chrono::duration_cast<runtime::Duration>(kQuitUploadLimit);
    // Without the end of the file the upload cannot finish: a quit does not wait for it then.
    if (reason == StopReason::Quit && !finished) limit = runtime::Duration::zero();
    UploadOutcome outcome = co_await join_upload(limit, std::move(upload_), std::move(claim_));
    claim_.reset();
    // 15. The outcome, or the exit.
    if (reason == StopReason::Quit) {
        s_.app.exit(0);
    } else {
        report_outcome(s_.app, outcome);
        if (folder_) settle_tray(s_.app, *folder_);
    }
    // 16. The rest goes with the run.
}

runtime::Task<UploadOutcome> join_upload(std::optional<runtime::Duration> limit,
                                         runtime::JoinHandle<UploadOutcome> upload,
                                         std::optional<upload::active::ClaimGuard> claim) {
    UploadOutcome outcome = UploadOutcome::failed("the upload never started");
    if (!upload) co_return outcome;
    // Without a limit the wait is as long as the upload takes.
    const runtime::Duration wait = limit ? *limit : runtime::Duration::max() / 2;
    std::optional<Result<UploadOutcome>> waited = co_await upload.join_for(wait);
    if (!waited) {
        // Left running, the upload would go on writing the journal after its claim had gone, beside a resume
        // pass that took the recording over: it is stopped, and the claim goes once it has.
        upload.abort();
        (void)co_await upload.join();
        outcome = UploadOutcome::interrupted("the upload did not finish in time");
    } else if (*waited) {
        outcome = std::move(**waited);
    } else {
        outcome = UploadOutcome::failed(waited->error().message);
    }
    claim.reset();
    co_return outcome;
}

void report_outcome(const shell::AppHandle& app, const UploadOutcome& outcome) {
    switch (outcome.kind()) {
        case UploadOutcome::Kind::Finalized: message(app, Notice::Saved); break;
        case UploadOutcome::Kind::TooShort:
            if (auto left = desktop_of(app)->leave_recording_page(); !left) {
                diagnostics::write("could not leave the discarded recording: {}", left.error().message);
            }
            message(app, Notice::TooShort);
            break;
        case UploadOutcome::Kind::Interrupted:
            diagnostics::write("upload interrupted: {}", outcome.reason());
            message(app, Notice::UploadPaused);
            break;
        case UploadOutcome::Kind::Failed:
            diagnostics::write("upload failed: {}", outcome.reason());
            message(app, Notice::UploadFailed);
            break;
    }
}

void settle_tray(const shell::AppHandle& app, const std::filesystem::path& recordings_dir) {
    auto desktop = desktop_of(app);
    auto tokens = app.try_state<auth::tokens::TokenStore>();
    const bool signed_in = tokens && tokens->load().has_value();
    const TrayView view = desktop->tray_view();
    std::optional<TrayView> next;
    if (!signed_in && !std::holds_alternative<tray_view::SignedOut>(view)) next = tray_view::SignedOut{};
    if (signed_in && std::holds_alternative<tray_view::Finishing>(view)) next = tray_view::Idle{};
    if (next) {
        if (auto set = desktop->set_tray(*next); !set) diagnostics::write("could not update the menu: {}", set.error().message);
    }
    if (auto set = desktop->set_failed(upload::resume::has_failed(recordings_dir)); !set) {
        diagnostics::write("could not update the menu: {}", set.error().message);
    }
}

}  // namespace tandrel::recorder
