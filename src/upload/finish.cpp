// Ending the upload of a recording whose capture has finished: the last part, the live audio's last
// chunks, the status change and the finalisation from the committed parts.

#include "upload/uploader.hpp"
#include "upload/write_points.hpp"

#include "runtime/clock.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace tandrel::upload::uploader {

namespace {

constexpr std::string_view kTooShortCode = "RECORDING_TOO_SHORT";

UtcTime utc_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::current_clock()->utc_now());
}

}  // namespace

// Moving the handle out and clearing the member before the wait makes a later call return at once.
boost::asio::awaitable<void> Uploader::drain_live_audio() {
    if (!live_audio_task_) co_return;
    runtime::JoinHandle<void> sender = std::move(*live_audio_task_);
    live_audio_task_.reset();
    auto ended = co_await sender.join_for(policy_.live_audio_drain);
    // A sender that outlives the wait keeps going on its own until its channel closes.
    if (!ended) diagnostics::write("the live audio was still sending when the recording was finalized");
}

// Sends what is still uncommitted, then finalises. With committed() at 25,165,824 (three parts of
// 8,388,608) and a final size of 26,000,000, part 4 carries the last 834,176 bytes.
boost::asio::awaitable<CallFailure> Uploader::finish(std::uint64_t final_size) {
    const std::uint64_t sent = committed();
    if (final_size > sent) {
        auto failure = co_await upload_one_part(sent, final_size - sent,
                                                static_cast<std::uint32_t>(journal_.parts.size() + 1));
        if (failure) co_return std::move(*failure);
    } else if (journal_.parts.empty()) {
        co_return UploadOutcome::failed("No video data was uploaded");
    }

    co_await drain_live_audio();

    const UtcTime ended_at = journal_.stopped_at.value_or(utc_now());
    const std::string id = meeting_id();
    const std::string token = recording_token();

    // The new state is saved before the service is told, and a journal already in this state skips
    // the step. A failed status call is only logged, because the finalisation below decides the
    // outcome.
    if (journal_.state.kind() != journal::JournalState::Kind::Uploading) {
        journal_.state = journal::JournalState::uploading();
        co_await persist();
        auto marked = co_await protocol::set_uploading(*api_, id, token, ended_at);
        if (!marked) diagnostics::write("could not mark the recording as uploading: {}", marked.error().text());
    }

    // Copies, so that each attempt sends the same parts and times even if the journal changes
    // between attempts.
    const std::vector<journal::CommittedPart> parts = journal_.parts;
    const UtcTime started_at = journal_.started_at;
    auto finalize_once = [this, &id, &parts, started_at, ended_at] {
        return protocol::finalize(*api_, id, parts, started_at, ended_at);
    };
    auto answer = co_await retrying<protocol::FinalizeOutcome>(Attempts{policy_.part_attempts}, finalize_once);
    if (answer) {
        reached(WritePoint::FinalizeAccepted);
        co_return protocol::outcome_of(*answer, id);
    }
    // This refusal is a result of its own, told apart by the error's code and not by its text.
    if (answer.error().code() == kTooShortCode) co_return UploadOutcome::too_short();
    co_return call_failed(answer.error());
}

}  // namespace tandrel::upload::uploader
