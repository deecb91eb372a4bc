#pragma once

// The upload of one recording through the service's resumable protocol, with its journal kept current at
// every step so that a crash, a quit or a lost network loses nothing:
//
//   auto outcome = co_await uploader::run_upload(journal_path, UploadPolicy::standard(), api,
//                                                progress_rx, std::move(chunks_rx));
//
// While the file grows, every complete 8 MiB part goes up as soon as it exists and, on each quiet wake,
// a tail of the newest bytes; once the engine's final FileProgress arrives the rest goes up as the last
// part and the service is asked to finalise. When the service has lost the upload it is asked, once per
// run, how to go on. Before returning, the journal and the recording are settled for the outcome:
// Finalized and TooShort delete both, Interrupted keeps both for a later resume pass, Failed marks the
// journal failed.
//
// The journal names a part only once the service has answered it. That save is written on the blocking
// pool from the journal's text taken at that moment, while the next part (read from the file as the one
// before went up) is on the wire; every later save waits for it, so the files land in order.
//
// The caller holds the recording's claim (ActiveUploads) for the whole run.

#include "auth/api_client.hpp"
#include "records/audio_chunk.hpp"
#include "records/file_progress.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "upload/answers.hpp"
#include "upload/companions.hpp"
#include "upload/geometry.hpp"
#include "upload/journal.hpp"
#include "upload/outcome.hpp"
#include "upload/policy.hpp"
#include "upload/protocol.hpp"
#include "upload/read_range.hpp"
#include "upload/retry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::upload::uploader {

using ChunkReceiver = runtime::Receiver<records::AudioChunk>;

boost::asio::awaitable<UploadOutcome> run_upload(std::filesystem::path journal_path, UploadPolicy policy,
                                                 std::shared_ptr<auth::api::ApiClient> api,
                                                 runtime::WatchReceiver<records::FileProgress> progress,
                                                 std::optional<ChunkReceiver> live_audio);

// Changes the journal as a resume answer says. None: go on uploading ("upload", "restart"); otherwise the
// upload's end: Finalized with the journal's meeting id, or Failed (the journal marked failed too).
std::optional<UploadOutcome> apply_resume_answer(journal::Journal& journal, const protocol::ResumeAnswer& answer);

// What a recording that could not be read means for its upload, "could not read the recording: {error}":
// when its name no longer leads to a regular file, Failed ("Recording file is not a regular file") with that
// line as a diagnostic, since no later pass would find the recording there either; otherwise Interrupted with
// that line as its reason.
UploadOutcome outcome_for(const ReadError& error);

// The registration request of a recording, from its journal.
protocol::CreateRecording create_request(const journal::Journal& journal);

// The family of the call application the recording was made for, "desktop" for any id not in the table.
std::string_view call_family(std::string_view app_bundle_id);

// The first 200 characters (Unicode scalar values) of a title.
std::string limit_title(std::string_view title);

class Uploader {
public:
    Uploader(std::filesystem::path journal_path, journal::Journal journal, UploadPolicy policy,
             std::shared_ptr<auth::api::ApiClient> api, runtime::WatchReceiver<records::FileProgress> progress,
             std::optional<ChunkReceiver> live_audio);
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Registers the recording unless the journal holds its meeting id and token; none once attached.
    boost::asio::awaitable<std::optional<UploadOutcome>> attach();
    HeartbeatGuard start_heartbeat();
    // Starts the live-audio sender when the service asked for live audio; otherwise drops the chunks.
    void start_live_audio(const protocol::Created& created);

    // The upload loop: parts as they complete, tails on quiet wakes, the finish once the file is complete.
    boost::asio::awaitable<CallFailure> phases();
    // One part (or the last, shorter one); none once it is committed to the journal.
    boost::asio::awaitable<std::optional<CallFailure>> upload_one_part(std::uint64_t offset, std::uint64_t length,
                                                                       std::uint32_t number);
    // After a lost upload: none when the service lets it go on.
    boost::asio::awaitable<std::optional<UploadOutcome>> resume_upload();
    // The last part, the live-audio drain, the status change and the finalisation.
    boost::asio::awaitable<CallFailure> finish(std::uint64_t final_size);

    // Writes the journal file once the save still running (if any) has ended, trying twice; a second
    // failure is reported and the upload goes on.
    boost::asio::awaitable<void> persist();
    // Settles journal and recording for the upload's end, after the save still running (if any).
    boost::asio::awaitable<void> conclude(const UploadOutcome& outcome);

    const journal::Journal& journal() const { return journal_; }

    // Uploader-level retries: never give up while the capture runs (see retry.hpp).
    template <typename T, typename Operation>
    boost::asio::awaitable<auth::api::ApiResult<T>> retrying(RetryLimit limit, Operation operation) {
        return uploader::retrying<T>(policy_, limit, progress_, std::move(operation));
    }

private:
    // A read of the file started while the part before it was on the wire.
    struct ReadAhead {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        runtime::JoinHandle<ReadResult> bytes;
    };

    boost::asio::awaitable<void> ship_tail();
    // The bytes of one range: those read ahead when they are this range's, else read now.
    boost::asio::awaitable<ReadResult> part_bytes(std::uint64_t offset, std::uint64_t length);
    // Starts reading the complete part at `offset` when the file already holds it.
    void read_ahead(std::uint64_t offset);
    // Takes the journal's text as it stands and writes it on the blocking pool, so that the next part goes
    // up meanwhile; the next save of any kind waits for this one (saved()), so files land in order.
    void persist_behind();
    boost::asio::awaitable<void> saved();
    // Writes the journal file now, trying twice.
    void save_now();
    boost::asio::awaitable<void> drain_live_audio();
    std::uint64_t committed() const { return committed_length(journal_.parts.size()); }
    std::string meeting_id() const { return journal_.meeting_id.value_or(""); }
    std::string recording_token() const { return journal_.internal_token.value_or(""); }
    std::string upload_base() const { return protocol::upload_base(*api_, journal_.upload_base_url); }

    std::filesystem::path journal_path_;
    journal::Journal journal_;
    UploadPolicy policy_;
    std::shared_ptr<auth::api::ApiClient> api_;
    runtime::WatchReceiver<records::FileProgress> progress_;
    std::optional<ChunkReceiver> live_audio_;
    std::optional<runtime::JoinHandle<void>> live_audio_task_;
    std::optional<ReadAhead> read_ahead_;
    std::optional<runtime::JoinHandle<Result<void>>> saving_;  // the journal save still running
    bool part_flag_ = false;  // a part went up since the loop's last wake
};

}  // namespace tandrel::upload::uploader
