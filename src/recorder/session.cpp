/*
 * Carries one recording from its first files to the release of its registration. session_task
 * keeps a SessionRun in its coroutine frame and awaits run, which goes through prepare,
 * begin_capture, begin_recording and watch_call and gives the stop reason to stop_and_finish. The
 * stages share members: prepare makes the channels and the pipeline, and begin_recording moves the
 * receiving ends on to the upload. A stage that fails undoes its work and leaves through
 * end_early, while an exception leaves through end_after_failure. Both drop the parts, then
 * release the registration, then the recording flag.
 */
#include "recorder/session.hpp"

#include "auth/api_client.hpp"
#include "capture/start_capture.hpp"
#include "common/os_error.hpp"
#include "detection/apps.hpp"
#include "diagnostics/diagnostics.hpp"
#include "recorder/session_run.hpp"
#include "recorder/start.hpp"
#include "upload/policy.hpp"
#include "upload/runner.hpp"
#include "upload/uploader.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace tandrel::recorder {

namespace {

using namespace std::chrono_literals;

SessionTaps taps_of(const shell::AppHandle& app) {
    // Without registered taps the result is empty; the callers test each tap before using it and
    // otherwise take the normal path.
    if (auto taps = app.try_state<SessionTaps>()) return *taps;
    return {};
}

// Personal data: the folder is the user's alone.
Result<void> create_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("create the recordings folder: {}", error.message());
    // Replacing the mode also takes group and other rights from a folder that already existed,
    // which create_directories leaves as it was.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 error);
    if (error) return fail("create the recordings folder: {}", error.message());
    return ok();
}

void report_start_error(const shell::AppHandle& app, const capture::CaptureError& error) {
    switch (error.kind) {
        case capture::CaptureError::Kind::NotAuthorized: message(app, Notice::NeedsScreen); break;
        case capture::CaptureError::Kind::NoWindow: message(app, Notice::NoCallWindow); break;
        case capture::CaptureError::Kind::Other:
            diagnostics::write("could not start the capture: {}", error.text);
            message(app, Notice::NoPicture);
            break;
    }
}

}  // namespace

// A missing file is no error here, so callers need not know whether the file was ever made.
void discard(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

upload::journal::Journal new_journal(const Uuid& client_start_id, const std::string& app_id,
                                     const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                                     records::RecordingKind recording_kind, UtcTime started_at) {
    upload::journal::Journal journal;
    journal.client_start_id = client_start_id;
    journal.app_bundle_id = app_id;
    journal.app_name = kind::display_name(app_id);
    journal.file = file;
    journal.started_at = started_at;
    journal.width = width;
    journal.height = height;
    journal.kind = recording_kind;
    journal.state = upload::journal::JournalState::capturing();
    return journal;
}

runtime::Task<void> session_task(Session session) {
    // The run lives in this frame; every failure is reported inside it, and nothing may escape the task.
    SessionRun run(std::move(session));
    // C++ allows no co_await inside a catch block, so the handler sets this and the cleanup is
    // awaited after it.
    bool failed = false;
    try {
        co_await run.run();
    } catch (const std::exception& error) {
        diagnostics::write("the recording session failed: {}", error.what());
        failed = true;
    }
    if (failed) co_await run.end_after_failure();
}

SessionRun::SessionRun(Session session)
    : s_(std::move(session)), desktop_(desktop_of(s_.app)), random_(std::random_device{}()) {}

runtime::Task<void> SessionRun::run() {
    // prepare and begin_capture have already cleaned up and released the session when they report
    // failure.
    if (!prepare()) co_return;
    std::optional<FirstFrame> first = co_await begin_capture();
    if (!first) co_return;
    if (!begin_recording(*first)) {
        // The capture ends before its file is removed, and the watcher before end_early drops the
        // timeline it was given. There is no upload to stop, because begin_recording spawns it
        // after its last way to fail.
        co_await end_capture();
        discard(file_path_);
        discard(journal_path_);
        message(s_.app, Notice::NoPicture);
        co_await stop_watching();
        end_early();
        co_return;
    }
    const StopReason reason = co_await watch_call();
    co_await stop_and_finish(reason);
}

bool SessionRun::prepare() {
    // 1. The recordings folder.
    folder_ = upload::runner::recordings_dir(s_.app);
    if (!folder_) {
        message(s_.app, Notice::NoPicture);
        end_early();
        return false;
    }
    // 2. A client start id of its own, claimed before any file exists.
    client_start_id_ = Uuid::random_v4();
    // When no ActiveUploads state is registered, claim_ stays empty and the recording is refused
    // as well.
    if (auto uploads = s_.app.try_state<upload::active::ActiveUploads>()) claim_ = uploads->try_claim(client_start_id_);
    if (!claim_) {
        message(s_.app, Notice::NoPicture);
        end_early();
        return false;
    }
    // 3. The two files.
    journal_path_ = upload::journal::journal_path(*folder_, client_start_id_);
    file_path_ = upload::journal::recording_path(*folder_, client_start_id_);
    // 4. The channels.
    auto progress = runtime::watch<records::FileProgress>(records::FileProgress{});
    // Each channel end waits in an optional until a stage hands it on. The reset that follows such
    // a move is needed because a moved-from optional still counts as filled.
    progress_tx_.emplace(std::move(progress.first));
    progress_rx_.emplace(std::move(progress.second));
    auto chunks = runtime::unbounded_channel<records::AudioChunk>();
    chunks_tx_.emplace(std::move(chunks.first));
    chunks_rx_.emplace(std::move(chunks.second));
    auto meeting = runtime::watch<std::optional<std::string>>(std::nullopt);
    meeting_tx_.emplace(std::move(meeting.first));
    meeting_rx_.emplace(std::move(meeting.second));
    // 5. and 6. The speaker timeline and the live transcript.
    timeline_ = std::make_shared<speakers::timeline::SpeakerTimeline>();
    // The transcript starts before the meeting id is known: its receiver begins at nullopt, and
    // begin_recording gives the sending end to meeting_id_poll.
    auto transcript = transcript_starter_of(s_.app).start(s_.app, s_.capture_id, std::move(*meeting_rx_), timeline_);
    meeting_rx_.reset();
    transcriber_ = std::move(transcript.transcriber);
    // 7. The folder and the pipeline, which creates the file and starts the encoder thread.
    auto made = create_private_folder(*folder_);
    if (made) {
        auto taps = taps_of(s_.app);
        pipeline::PipelineParts parts = taps.pipeline_parts ? taps.pipeline_parts() : pipeline::PipelineParts{};
        auto created = pipeline::MediaPipeline::create(file_path_, std::move(*progress_tx_),
                                                       s_.kind == records::RecordingKind::Audio, std::move(*chunks_tx_),
                                                       std::move(transcript.feed), std::move(parts));
        progress_tx_.reset();
        chunks_tx_.reset();
        if (created) {
            pipeline_ = std::move(created->pipeline);
            events_.emplace(std::move(created->events));
            if (taps.pipeline_built) taps.pipeline_built(pipeline_);
            return true;
        }
        // The pipeline may have made the file before it failed; nobody else knows of that file.
        discard(file_path_);
        // made takes over the pipeline's error, so the report below serves a failed folder and a
        // failed pipeline alike.
        made = std::move(created).error();
    }
    diagnostics::write("could not prepare the recording: {}", made.error().message);
    message(s_.app, Notice::NoPicture);
    end_early();
    return false;
}

runtime::Task<std::optional<FirstFrame>> SessionRun::begin_capture() {
    // 8. Capture, on the blocking pool.
    auto taps = taps_of(s_.app);
    std::shared_ptr<records::CaptureSink> sink = pipeline_;
    if (taps.sink) sink = taps.sink(pipeline_);
    // The closure owns copies of the target and the sink, so nothing in it refers to this object
    // while it runs on another thread.
    auto start = [target = s_.target, sink] { return capture::start_capture(target, sink); };
    auto started = co_await runtime::spawn_blocking(std::move(start));
    // There are two layers of failure: the outer result says whether the blocking job ran through,
    // the variant inside it whether the capture started. Both end up in refused.
    std::optional<capture::CaptureError> refused;
    if (!started) {
        refused = capture::CaptureError::other(started.error().message);
    } else if (auto* error = std::get_if<capture::CaptureError>(&*started)) {
        refused = *error;
    }
    if (refused) {
        // No capture handle exists on this path, so there is nothing to shut down before the file
        // goes.
        discard(file_path_);
        report_start_error(s_.app, *refused);
        end_early();
        co_return std::nullopt;
    }
    capture_.emplace(std::move(std::get<capture::CaptureHandle>(*started)));
    window_id_ = capture_->window_id();
    docked_ = desktop_->dock();

    // 9. The first frame, within 15 s; pause, resume and keep-recording are ignored meanwhile.
    auto clock = runtime::current_clock();
    // Fixed once, outside the loop: a pause that wakes the loop after 10 s leaves 5 s, not another
    // 15.
    const runtime::Instant deadline = clock->now() + kFirstFrameLimit;
    enum class Way { Started, Failed, Stopped };
    Way way = Way::Failed;
    // This value stands when the command channel closes without a stop, so that case ends without
    // a notice or an exit.
    StopReason stop_reason = StopReason::User;
    FirstFrame first;
    for (bool waiting = true; waiting;) {
        auto commands_ready = s_.commands.ready();
        auto events_ready = events_->ready();
        auto timer = runtime::sleep_until(deadline);
        (void)co_await runtime::select(std::move(commands_ready), std::move(events_ready), std::move(timer));
        // Whatever is ready, in a random order, so that no source wins by its place.
        std::vector<int> sources{0, 1, 2};
        std::shuffle(sources.begin(), sources.end(), random_);
        // The result of select is not used; each source is tested again here. One source is
        // handled per round, and whatever else is ready is found in the next.
        for (int source : sources) {
            // A closed channel counts as ready. Once its queue is drained try_recv comes back
            // empty, and the wait ends as a stop.
            if (source == 0 && (s_.commands.queued() > 0 || s_.commands.is_closed())) {
                auto command = s_.commands.try_recv();
                if (!command) {
                    way = Way::Stopped;
                    waiting = false;
                } else if (auto* stop = std::get_if<command::Stop>(&*command)) {
                    way = Way::Stopped;
                    stop_reason = stop->reason;
                    waiting = false;
                }
                // Other commands are off the queue by now and are not kept: a pause sent before
                // the first frame does not reach watch_call.
                break;
            }
            if (source == 1 && (events_->queued() > 0 || events_->is_closed())) {
                auto event = events_->try_recv();
                // The first event settles the wait, whichever kind it is.
                waiting = false;
                if (!event) {
                    way = Way::Failed;
                } else if (auto* started_event = std::get_if<pipeline::event::Started>(&*event)) {
                    way = Way::Started;
                    first = FirstFrame{started_event->width, started_event->height};
                } else {
                    // An event other than Started must be Failed here; std::get throws for any
                    // other kind, and session_task then ends the run.
                    diagnostics::write("capture failed before the first frame: {}",
                             std::get<pipeline::event::Failed>(*event).message);
                    way = Way::Failed;
                }
                break;
            }
            // The clock decides, not the wake-up, since a command or an event may have woken the
            // loop before the deadline.
            if (source == 2 && clock->now() >= deadline) {
                way = Way::Failed;
                waiting = false;
                break;
            }
        }
    }
    if (way == Way::Started) co_return first;

    // Shut down first, so the capture no longer feeds the pipeline when the file is removed.
    co_await end_capture();
    discard(file_path_);
    if (way == Way::Failed) {
        // The notice is for a failure; a requested stop ends without one.
        message(s_.app, Notice::NoPicture);
    } else if (stop_reason == StopReason::Quit) {
        s_.app.exit(0);
    }
    end_early();
    co_return std::nullopt;
}

// False means the journal could not be saved. The speaker watcher may be running by then, and run
// stops it.
bool SessionRun::begin_recording(const FirstFrame& first) {
    // 10. The speaker watcher, for a browser's call only.
    const auto* row = detection::apps::call_app_by_id(s_.app_id);
    // row is null for an id that is not in the table of call apps; such a recording gets no
    // watcher.
    if (row != nullptr && row->kind == "browser") {
        // The transcript's own time base: the names land on the lines spoken while they were shown, pauses
        // and the time before the watcher started included.
        speakers::RecordingClock clock = [pipeline = std::weak_ptr<pipeline::MediaPipeline>(pipeline_)]() -> std::optional<std::int64_t> {
            // The clock holds the pipeline weakly, so a watcher that still has it does not keep
            // the pipeline alive; afterwards it answers nullopt.
            auto alive = pipeline.lock();
            if (!alive) return std::nullopt;
            return alive->transcript_time();
        };
        watch_ = speaker_watcher_of(s_.app).watch(s_.app_id, window_id_, timeline_, std::move(clock),
                                                  transcriber_ ? transcriber_->speaker_hooks() : nullptr);
    }

    // 11. The journal.
    const UtcTime started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::current_clock()->utc_now());
    journal_ = new_journal(client_start_id_, s_.app_id, file_path_, first.width, first.height, s_.kind, started_at);
    auto taps = taps_of(s_.app);
    // run_upload is given the journal's path, not the journal, so the file must be on disk before
    // the upload is spawned.
    auto saved = taps.save_journal ? taps.save_journal(journal_path_, *journal_)
                                   : upload::journal::save(journal_path_, *journal_);
    if (!saved) {
        diagnostics::write("could not save the recording journal: {}", saved.error().message);
        return false;
    }

    // 12. The upload, while the file grows.
    auto api = s_.app.try_state<auth::api::ApiClient>();
    // The handle is kept so that end_after_failure can abort the upload and wait for it.
    upload_ = s_.app.runtime().spawn(upload::uploader::run_upload(journal_path_, upload::uploader::UploadPolicy::standard(),
                                                                  std::move(api), std::move(*progress_rx_),
                                                                  std::optional<upload::uploader::ChunkReceiver>(std::move(*chunks_rx_))));
    progress_rx_.reset();
    chunks_rx_.reset();
    // 13. to 16. The tray, the nub, the status ticker and the meeting-id poll.
    set_tray(tray_view::Recording{journal_->app_name, journal_->started_at});
    desktop_->nub_recording_started();
    // These two tasks are detached and nobody joins them. They get the session's sender, the key
    // RecorderState compares before it answers a caller.
    s_.app.runtime().spawn_detached(status_ticker(s_.app, s_.registration.sender(), pipeline_));
    s_.app.runtime().spawn_detached(
        meeting_id_poll(s_.app, journal_path_, s_.registration.sender(), std::move(*meeting_tx_)));
    meeting_tx_.reset();
    return true;
}

runtime::Task<StopReason> SessionRun::watch_call() {
    auto clock = runtime::current_clock();
    manual_ = kind::is_pseudo_app_id(s_.app_id);
    controller_.start(clock->now());
    // The first tick is due at once, so the controller judges the call without waiting a full
    // interval.
    runtime::Instant next_tick = clock->now();
    std::optional<StopReason> stop;
    while (!stop) {
        auto commands_ready = s_.commands.ready();
        auto events_ready = events_->ready();
        auto timer = runtime::sleep_until(next_tick);
        (void)co_await runtime::select(std::move(commands_ready), std::move(events_ready), std::move(timer));
        std::vector<int> sources{0, 1, 2};
        std::shuffle(sources.begin(), sources.end(), random_);
        for (int source : sources) {
            if (source == 0 && (s_.commands.queued() > 0 || s_.commands.is_closed())) {
                auto command = s_.commands.try_recv();
                if (!command) {
                    // With the command channel closed nobody could stop the recording any more, so
                    // it ends as if the user had.
                    stop = StopReason::User;
                } else if (auto* stopping = std::get_if<command::Stop>(&*command)) {
                    stop = stopping->reason;
                } else if (std::holds_alternative<command::KeepRecording>(*command)) {
                    controller_.keep_recording();
                    // Hidden at once rather than at the next tick.
                    hide_countdown();
                } else if (std::holds_alternative<command::Pause>(*command)) {
                    (void)pipeline_->pause();
                } else {
                    (void)pipeline_->resume();
                }
                break;
            }
            if (source == 1 && (events_->queued() > 0 || events_->is_closed())) {
                auto event = events_->try_recv();
                // The event channel closing without a Failed event also counts as a failed
                // capture; a Started event arriving here is ignored.
                if (!event) {
                    stop = StopReason::CaptureFailed;
                } else if (auto* failed = std::get_if<pipeline::event::Failed>(&*event)) {
                    diagnostics::write("capture failed: {}", failed->message);
                    stop = StopReason::CaptureFailed;
                }
                break;
            }
            if (source == 2 && clock->now() >= next_tick) {
                // Counted from the due time, not from now, so delays do not add up: a tick handled
                // 0.2 s late leaves the next one where it was. Ticks missed during a longer delay
                // are caught up one per round.
                next_tick += kControllerEvery;
                on_tick(clock->now(), stop);
                break;
            }
        }
    }
    co_return *stop;
}

// Leaves stop alone unless the controller asks for a stop; watch_call's loop ends once it is set.
void SessionRun::on_tick(runtime::Instant now, std::optional<StopReason>& stop) {
    // A manual recording takes both as true without asking the desktop.
    const bool held = manual_ || desktop_->uses_microphone(s_.app_id);
    const bool running = manual_ || desktop_->is_app_running(s_.app_id);
    const TickAction action = controller_.tick(now, held, running);
    if (std::holds_alternative<tick_action::Nothing>(action)) {
        // Nothing also takes back a countdown that an earlier tick put up.
        hide_countdown();
    } else if (auto* countdown = std::get_if<tick_action::Countdown>(&action)) {
        // Set before the prompt is shown, so a countdown that failed to appear is still hidden
        // later.
        countdown_shown_ = true;
        if (auto shown = desktop_->show_prompt(prompt_view::AutoStopCountdown{countdown->seconds_left}); !shown) {
            diagnostics::write("could not show the countdown: {}", shown.error().message);
        }
    } else {
        stop = std::get<tick_action::Stop>(action).reason;
    }
}

void SessionRun::hide_countdown() {
    // Keeps hide_prompt from closing a prompt that this session did not put up.
    if (!countdown_shown_) return;
    countdown_shown_ = false;
    desktop_->hide_prompt();
}

void SessionRun::set_tray(TrayView view) {
    // A menu that cannot be updated is logged and does not end the recording.
    if (auto set = desktop_->set_tray(std::move(view)); !set) diagnostics::write("could not update the menu: {}", set.error().message);
}

runtime::Task<void> SessionRun::end_capture() {
    if (!capture_) co_return;
    auto stop = [capture = std::make_shared<capture::CaptureHandle>(std::move(*capture_))] { capture->shutdown(); };
    // Emptied before the wait, so a second call, as end_after_failure may make, finds nothing to
    // stop. The closure owns the handle until shutdown is through.
    capture_.reset();
    auto stopped = co_await runtime::spawn_blocking(std::move(stop));
    if (!stopped) diagnostics::write("the capture did not stop cleanly: {}", stopped.error().message);
}

runtime::Task<void> SessionRun::stop_watching() {
    if (!watch_) co_return;
    // Destroying the watcher is what ends it; on the blocking pool a slow end does not hold up the
    // thread that runs this task.
    auto stop = [watch = std::move(watch_)]() mutable { watch.reset(); };
    auto stopped = co_await runtime::spawn_blocking(std::move(stop));
    if (!stopped) diagnostics::write("the speaker watcher did not stop cleanly: {}", stopped.error().message);
}

runtime::Task<void> SessionRun::end_after_failure() {
    // What the session still runs ends before the flag goes, as on every other way out: a recording started
    // then never meets this one's capture, and no upload goes on writing its journal without the claim.
    try {
        co_await end_capture();
        co_await stop_watching();
        // The join waits for the aborted upload before drop_parts gives up the claim on its id.
        if (upload_) {
            upload_.abort();
            (void)co_await upload_.join();
        }
    } catch (const std::exception& error) {
        diagnostics::write("the recording session did not end cleanly: {}", error.what());
    }
    // Outside the try, so the parts go even when stopping them threw.
    drop_parts();
    // The members would go in the reverse order of the record, the flag before the registration: a start
    // that came in between would have its fresh status cleared by this session's release.
    const bool quit = s_.registration.release();
    try {
        // While the flag is held no other recording can have taken the tray: a recording view is this one's.
        if (s_.flag.holds() && std::holds_alternative<tray_view::Recording>(desktop_->tray_view())) {
            set_tray(tray_view::Finishing{});
        }
        // folder_ is empty when the run failed before prepare found the folder.
        if (folder_) settle_tray(s_.app, *folder_);
    } catch (const std::exception& error) {
        diagnostics::write("could not update the menu: {}", error.what());
    }
    // From here on another start can claim the flag, so the tray has to be settled before this.
    s_.flag.release();
    if (quit) s_.app.exit(0);
}

// Can be called after any stage, since resetting a part that was never made or was handed on does
// nothing. The watcher goes first because it was given the timeline, the transcriber's hooks and a
// clock on the pipeline.
void SessionRun::drop_parts() {
    watch_.reset();
    docked_.reset();
    events_.reset();
    pipeline_.reset();
    transcriber_.reset();
    timeline_.reset();
    meeting_tx_.reset();
    meeting_rx_.reset();
    chunks_tx_.reset();
    chunks_rx_.reset();
    progress_tx_.reset();
    progress_rx_.reset();
    claim_.reset();
    // Drops the receiving end before the registration is released. A quit sent later is refused by
    // the channel, and one queued earlier is already marked, so release can report it.
    s_.commands = CommandReceiver();
}

// For the ways out before watch_call. The caller must already have stopped the capture and the
// watcher and removed the files; just the parts, the registration and the flag are left to release
// here.
void SessionRun::end_early() {
    drop_parts();
    folder_.reset();
    // A quit confirmed while the session read no commands (capture slow to start or to stop) is still a
    // quit: the user was told the program would end.
    const bool quit = s_.registration.release();
    s_.flag.release();
    if (quit) s_.app.exit(0);
}

}  // namespace tandrel::recorder
