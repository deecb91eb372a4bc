/*
 * Carries one recording from its journal to a settled end. run_upload loads the journal, lets
 * attach() register the recording, starts the heartbeat and hands control to phases(), which turns
 * the growing file length into parts, tails and the finish. A failure that carries no final
 * outcome means a lost upload: the first goes to resume_upload(), a second ends the run. journal_
 * is the state the steps share, and committed() derives the next offset from its parts. Saves must
 * not overlap, so saved() is awaited before each new one, and conclude() comes last.
 */
#include "upload/uploader.hpp"

#include "upload/write_points.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <variant>

namespace tandrel::upload::uploader {

using journal::Journal;
using journal::JournalState;

Uploader::Uploader(std::filesystem::path journal_path, Journal journal, UploadPolicy policy,
                   std::shared_ptr<auth::api::ApiClient> api, runtime::WatchReceiver<records::FileProgress> progress,
                   std::optional<ChunkReceiver> live_audio)
    : journal_path_(std::move(journal_path)), journal_(std::move(journal)), policy_(policy), api_(std::move(api)),
      progress_(std::move(progress)), live_audio_(std::move(live_audio)) {}

HeartbeatGuard Uploader::start_heartbeat() {
    // The meeting id and token are read from the journal once, here, so attach() must have filled
    // them first; until then both would be empty strings.
    return HeartbeatGuard(runtime::spawn(heartbeat_loop(api_, meeting_id(), recording_token(), policy_.heartbeat_every)));
}

void Uploader::start_live_audio(const protocol::Created& created) {
    // Taken out of the member before the checks, so each way out leaves live_audio_ empty and a
    // second call starts nothing.
    std::optional<ChunkReceiver> chunks = std::move(live_audio_);
    // Moving from an optional leaves it engaged with a moved-from value; the reset is what empties
    // it.
    live_audio_.reset();
    if (!chunks || !created.worker_url || !created.progressive_transcription_enabled) return;  // chunks dropped
    LiveAudioTarget target{*created.worker_url, created.meeting_id, created.internal_token};
    // A handle from an earlier start is let go; that sender runs on until its channel closes.
    live_audio_task_ = runtime::spawn(send_live_audio(api_, std::move(target), policy_.first_backoff,
                                                      policy_.max_backoff, policy_.chunk_attempts,
                                                      std::move(*chunks)));
}

boost::asio::awaitable<CallFailure> Uploader::phases() {
    auto wake = runtime::interval(policy_.wake_every);
    co_await wake.tick();  // the first firing is immediate; the first real wake comes a period later
    for (;;) {
        // Cleared once per wake period, not per progress change, so a part sent at any time in the
        // period keeps ship_tail() quiet at its end.
        part_flag_ = false;
        bool woke = false;
        while (!woke) {
            const records::FileProgress value = progress_.get_and_update();
            // The check on capture_done keeps this to one save: a journal loaded with the flag
            // already set skips it.
            if (value.finished && !journal_.capture_done) {
                journal_.capture_done = true;
                if (value.stopped_at) journal_.stopped_at = value.stopped_at;
                co_await persist();
            }
            // One snapshot serves the whole pass, while committed() moves on with each part. With
            // 16 MiB committed and PART_SIZE at 8 MiB, the next part goes up once 24 MiB are
            // written.
            while (value.bytes >= committed() + PART_SIZE) {
                auto failure = co_await upload_one_part(committed(), PART_SIZE,
                                                        static_cast<std::uint32_t>(journal_.parts.size() + 1));
                if (failure) co_return std::move(*failure);
                part_flag_ = true;
            }
            // The loop above has taken the whole parts, so less than PART_SIZE is left for
            // finish(): of a 20 MiB file, 4 MiB. The check comes before the wait because no
            // further change need follow the final value.
            if (value.finished) co_return co_await finish(value.bytes);

            auto next = co_await runtime::select(progress_.changed(), wake.tick());
            if (next.index() == 0) {
                // The progress channel ended without a finished value. Interrupted makes
                // conclude() keep the journal, so the upload can be taken up again.
                if (!std::get<0>(next)) {
                    co_return UploadOutcome::interrupted("Recording stopped before the capture finished");
                }
            } else {
                co_await ship_tail();
                woke = true;
            }
        }
    }
}

// A tail is a best effort: a failed read or send is only logged, and the upload goes on.
// tail_shipped_bytes then stays as it was, so the next quiet wake works from the same mark.
boost::asio::awaitable<void> Uploader::ship_tail() {
    if (part_flag_) co_return;
    const std::uint64_t written = progress_.borrow()->bytes;
    const std::optional<ByteRange> tail = next_tail(written, committed(), journal_.tail_shipped_bytes);
    if (!tail) co_return;
    ReadResult bytes = co_await read_range(journal_.file, tail->offset, tail->length);
    if (!bytes) {
        diagnostics::write("could not read the tail: {}", bytes.error().message);
        co_return;
    }
    auto shipped = co_await protocol::upload_tail(*api_, upload_base(), meeting_id(), tail->offset,
                                                  http::make_body(std::move(*bytes)));
    if (!shipped) {
        diagnostics::write("could not ship the tail: {}", shipped.error().text());
        co_return;
    }
    // This is a position in the file, not a count of tail bytes: a 1 MiB tail at offset 16 MiB
    // sets it to 17 MiB. It moves only after the service has accepted the tail.
    journal_.tail_shipped_bytes = tail->offset + tail->length;
    co_await persist();
}

boost::asio::awaitable<std::optional<CallFailure>> Uploader::upload_one_part(std::uint64_t offset,
                                                                             std::uint64_t length,
                                                                             std::uint32_t number) {
    ReadResult bytes = co_await part_bytes(offset, length);
    // Nothing has been added to the journal yet, so a failed read leaves the committed parts as
    // they were.
    if (!bytes) co_return CallFailure{outcome_for(bytes.error())};
    const http::Body body = http::make_body(std::move(*bytes));
    // Each attempt sends the same body under the same number, but asks for the base URL and
    // meeting id anew. The lambda holds `this`, so the uploader must outlive the retries.
    auto send_once = [this, body, number] {
        return protocol::upload_part(*api_, upload_base(), meeting_id(), number, body);
    };
    // While this part is on the wire the next one is read, and the journal of the part before is saved.
    read_ahead(offset + length);
    auth::api::ApiResult<std::string> etag = co_await retrying<std::string>(Attempts{policy_.part_attempts}, send_once);
    if (!etag) co_return call_failed(etag.error());
    reached(WritePoint::PartStored);
    // The save of the part before must have ended here, as persist_behind() below overwrites
    // saving_ and would lose track of it.
    co_await saved();
    // Only now does committed() move past this part, so a failure above leaves the same range and
    // number to be sent again.
    journal_.parts.push_back(journal::CommittedPart{number, std::move(*etag), length});
    // The journal on disk stays one part behind until this save lands; a process ended meanwhile only
    // sends this part again on its resume.
    persist_behind();
    co_return std::nullopt;
}

// Takes the pending read whether it fits or not, so that stale bytes cannot be served to a later
// call. Offset and length must both match: the shorter last part does not use a full-size read.
boost::asio::awaitable<ReadResult> Uploader::part_bytes(std::uint64_t offset, std::uint64_t length) {
    std::optional<ReadAhead> ahead = std::move(read_ahead_);
    read_ahead_.reset();
    // A read ahead of another range (the parts were dropped by a restart meanwhile) is let go.
    if (ahead && ahead->offset == offset && ahead->length == length) {
        co_return read_of(co_await ahead->bytes.join());
    }
    co_return co_await read_range(journal_.file, offset, length);
}

void Uploader::read_ahead(std::uint64_t offset) {
    // Only a part the file holds whole: its bytes no longer change.
    if (progress_.borrow()->bytes < offset + PART_SIZE) return;
    read_ahead_ = ReadAhead{offset, PART_SIZE, runtime::spawn(read_range(journal_.file, offset, PART_SIZE))};
}

UploadOutcome outcome_for(const ReadError& error) {
    const std::string why = fmt::format("could not read the recording: {}", error.message);
    // An Io error may pass, so the journal is kept for another try; each other kind is final.
    if (error.kind == ReadError::Kind::Io) return UploadOutcome::interrupted(why);
    diagnostics::write(why);
    return UploadOutcome::failed("Recording file is not a regular file");
}

std::optional<UploadOutcome> apply_resume_answer(Journal& journal, const protocol::ResumeAnswer& answer) {
    using protocol::ResumeAction;
    switch (answer.action) {
        case ResumeAction::Upload:
        case ResumeAction::Restart:
            // An answer without a URL keeps the one already in the journal.
            if (answer.upload_base_url) journal.upload_base_url = answer.upload_base_url;
            if (answer.action == ResumeAction::Restart) {
                // With no parts, committed() and the part numbers start over, so the recording is
                // sent again from its beginning. The tail mark goes too, since it belongs to the
                // upload being replaced.
                journal.parts.clear();
                journal.tail_shipped_bytes = 0;
            }
            return std::nullopt;
        case ResumeAction::Finalized: return UploadOutcome::finalized(journal.meeting_id.value_or(""));
        case ResumeAction::Unrecoverable: break;
    }
    const std::string reason = "The server cannot continue this upload";
    journal.state = JournalState::failed(reason);
    return UploadOutcome::failed(reason);
}

boost::asio::awaitable<std::optional<UploadOutcome>> Uploader::resume_upload() {
    // The service is told how many parts the journal counts, which is where this side would go on.
    auto answer = co_await protocol::resume(*api_, meeting_id(), static_cast<std::uint32_t>(journal_.parts.size()));
    if (!answer) co_return outcome_for(answer.error());
    std::optional<UploadOutcome> end = apply_resume_answer(journal_, *answer);
    // Saved before the answer is acted on, also when it ends the upload, so that a later run does
    // not start from parts a restart has dropped.
    co_await persist();
    co_return end;
}

namespace {

void report_unsaved(std::string_view why) { diagnostics::write("could not save the upload journal: {}", why); }

// Works on a path and a finished text alone, so it can run off the upload's strand. Only the
// second error is reported; the first is dropped because the retry may succeed.
void save_text_twice(const std::filesystem::path& path, std::string_view text) {
    if (journal::save_text(path, text)) return;
    Result<void> again = journal::save_text(path, text);
    if (!again) report_unsaved(again.error().message);
}

}  // namespace

// Writes on the calling thread from the live journal_. Await saved() first, or an older text still
// being written could land on top of this one.
void Uploader::save_now() {
    if (journal::save(journal_path_, journal_)) return;
    Result<void> again = journal::save(journal_path_, journal_);
    if (!again) report_unsaved(again.error().message);
}

void Uploader::persist_behind() {
    // The text is taken here, on the upload's own strand: the blocking thread never sees journal_, which
    // goes on changing while the file is written.
    Result<std::string> text = journal::text_of(journal_);
    if (!text) {
        report_unsaved(text.error().message);
        return;
    }
    // The job owns its copies of path and text and touches nothing of the uploader.
    auto job = [path = journal_path_, text = std::move(*text)] { save_text_twice(path, text); };
    saving_ = runtime::spawn(runtime::spawn_blocking(std::move(job)));
}

boost::asio::awaitable<void> Uploader::saved() {
    std::optional<runtime::JoinHandle<Result<void>>> saving = std::move(saving_);
    saving_.reset();
    if (!saving) co_return;
    // Two layers: the outer result tells whether the spawned task could be joined, the inner one
    // whether the blocking job ran through.
    Result<Result<void>> ended = co_await saving->join();
    // The job reports its own failures to write; what is left is a job that never ran to its end.
    if (!ended) {
        report_unsaved(ended.error().message);
    } else if (!*ended) {
        report_unsaved(ended->error().message);
    }
}

boost::asio::awaitable<void> Uploader::persist() {
    co_await saved();
    save_now();
}

boost::asio::awaitable<void> Uploader::conclude(const UploadOutcome& outcome) {
    // A save still running would otherwise land after the journal below, or bring back a retired one.
    co_await saved();
    switch (outcome.kind()) {
        case UploadOutcome::Kind::Finalized:
        case UploadOutcome::Kind::TooShort: journal::retire(journal_path_, journal_); break;
        case UploadOutcome::Kind::Interrupted: save_now(); break;
        case UploadOutcome::Kind::Failed:
            // Set before the save so that the failure and its reason reach the file on disk.
            journal_.state = JournalState::failed(outcome.reason());
            save_now();
            break;
    }
}

boost::asio::awaitable<UploadOutcome> run_upload(std::filesystem::path journal_path, UploadPolicy policy,
                                                 std::shared_ptr<auth::api::ApiClient> api,
                                                 runtime::WatchReceiver<records::FileProgress> progress,
                                                 std::optional<ChunkReceiver> live_audio) {
    Result<Journal> loaded = Journal::load(journal_path);
    // Without a journal there is nothing to settle, so this return skips conclude() and leaves the
    // file as it is.
    if (!loaded) co_return UploadOutcome::failed(loaded.error().message);

    Uploader uploader(std::move(journal_path), std::move(*loaded), policy, std::move(api), std::move(progress),
                      std::move(live_audio));
    std::optional<UploadOutcome> outcome = co_await uploader.attach();
    // An outcome from attach() already ends the run: no heartbeat is started, and control goes
    // straight to conclude().
    if (!outcome) {
        HeartbeatGuard heartbeat = uploader.start_heartbeat();
        bool lost_before = false;
        while (!outcome) {
            CallFailure ended = co_await uploader.phases();
            if (auto* final_outcome = std::get_if<UploadOutcome>(&ended)) {
                outcome = std::move(*final_outcome);
            } else if (lost_before) {
                outcome = UploadOutcome::failed("The upload was lost on the server twice");
            } else {
                lost_before = true;
                // None sends the loop back into phases() with the journal as the answer left it;
                // an outcome ends it.
                outcome = co_await uploader.resume_upload();
            }
        }
        // The heartbeat ends before the journal is settled.
        heartbeat.stop();
    }
    co_await uploader.conclude(*outcome);
    co_return std::move(*outcome);
}

}  // namespace tandrel::upload::uploader
